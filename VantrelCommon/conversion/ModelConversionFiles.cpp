#include "VantrelCommon/conversion/ModelConversionFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "json/Parse.h"
#include "runtime/FileDescriptor.h"
#include "runtime/WriterTemporaries.h"

namespace VantrelCommon {

namespace fs = std::filesystem;

namespace {

// Headers above this (100 MiB) are not read: the file counts as not quantized.
constexpr std::uint64_t kQuantizedHeaderLimit = 104857600;
constexpr std::array<std::string_view, 7> kCopiedExtensions{".json",  ".jsonl",    ".jinja", ".txt",
                                                            ".model", ".tiktoken", ".py"};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The immediate entries, hidden files skipped, in the platform's order.
std::vector<fs::directory_entry> listing(const fs::path& directory) {
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.path().filename().string().starts_with(".")) entries.push_back(entry);
  }
  return entries;
}

bool isWeightsFile(const fs::path& path) {
  return path.extension() == ".safetensors";
}

bool isWeightIndex(const fs::path& path) {
  return lowered(path.filename().string()).ends_with(".safetensors.index.json");
}

std::vector<std::string> canonicalComponents(const fs::path& path) {
  std::vector<std::string> components;
  for (const auto& part : fs::weakly_canonical(fs::absolute(path)).lexically_normal()) {
    if (!part.empty()) components.push_back(part.string());
  }
  return components;
}

bool isPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The mode the weights' writer creates its files with; the caller's umask then applies.
constexpr mode_t kWrittenFileMode = 0644;

// Copies a side file's bytes into a new file made as the weights are, so that it gets the mode
// the caller's umask gives them, not the source's. Errors are thrown as fs::filesystem_error.
void copySideFile(const fs::path& source, const fs::path& target) {
  runtime::FileDescriptor in;
  try {
    in = runtime::openRegularFile(source);
  } catch (const runtime::NotARegularFileError&) {
    throw fs::filesystem_error("Cannot copy the file", source,
                               std::make_error_code(std::errc::not_supported));
  } catch (const std::system_error& error) {
    throw fs::filesystem_error("Cannot copy the file", source, error.code());
  }
  const runtime::FileDescriptor out(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kWrittenFileMode));
  if (!out.valid()) {
    throw fs::filesystem_error("Cannot create the file", target,
                               std::error_code(errno, std::generic_category()));
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      throw fs::filesystem_error("Cannot read the file", source,
                                 std::error_code(errno, std::generic_category()));
    }
    if (got == 0) return;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put =
          ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        throw fs::filesystem_error("Cannot write the file", target,
                                   std::error_code(errno, std::generic_category()));
      }
      done += put;
    }
  }
}

void copyModelConversionDirectory(const fs::path& source, const fs::path& output,
                                  bool includeConfiguration) {
  for (const auto& entry : listing(source)) {
    if (entry.is_directory()) continue;
    const auto name = entry.path().filename();
    const auto lower = lowered(name.string());
    if (!includeConfiguration && lower == "config.json") continue;
    if (isWeightIndex(entry.path()) || isWeightsFile(entry.path())) continue;
    const auto extension = lowered(entry.path().extension().string());
    if (std::find(kCopiedExtensions.begin(), kCopiedExtensions.end(), extension) ==
        kCopiedExtensions.end())
      continue;
    const auto target = output / name;
    if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
    copySideFile(entry.path(), target);
  }
}

// ".<output name>.converting-": the staging directories of conversions to this output, held
// temporaries of runtime/WriterTemporaries.h (named by writerTemporaryName, by their writer's pid
// alone, before they were held); ".replaced" after one of them is the earlier output that its
// commit set aside, held by it too.
std::string stagingPrefix(const fs::path& output) {
  std::string prefix = output.filename().string();
  prefix.insert(prefix.begin(), '.');
  prefix.append(".converting-");
  return prefix;
}

constexpr std::string_view kReplacedSuffix = ".replaced";

// What conversions to this output that were killed midway left beside it, each as large as the
// model: their staging directories are removed, and so are the earlier outputs their commit had
// set aside, unless the output is missing, which such an earlier output then becomes again.
// Directories that a conversion still holds (in this process or another, whatever its pid
// namespace) are left alone.
void removeAbandonedStaging(const fs::path& output) {
  const auto directory = output.parent_path();
  const auto prefix = stagingPrefix(output);
  runtime::clearAbandonedWriterTemporaries(directory, prefix, kReplacedSuffix,
                                           [&](const fs::path& replaced) {
                                             std::error_code ignored;
                                             if (fs::exists(fs::symlink_status(output, ignored))) {
                                               fs::remove_all(replaced, ignored);
                                             } else {
                                               fs::rename(replaced, output, ignored);
                                             }
                                           });
  runtime::clearAbandonedWriterTemporaries(directory, prefix, "", [](const fs::path& staging) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  });
}

}  // namespace

void validateConvertibleWeights(const fs::path& modelDirectory) {
  const auto entries = listing(modelDirectory);
  bool anyWeights = false, anyPyTorch = false;
  for (const auto& entry : entries) {
    if (isWeightsFile(entry.path())) {
      anyWeights = true;
      if (safetensorsFileContainsQuantizedWeights(entry.path()))
        throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
    }
    anyPyTorch = anyPyTorch || entry.path().extension() == ".bin";
  }
  if (anyWeights) return;
  if (anyPyTorch) throw ModelConversionError::unsupportedPyTorchWeights(modelDirectory);
  throw ModelConversionError::noSafetensorsFiles(modelDirectory);
}

bool sourceConfigurationIsQuantized(std::string_view configuration) {
  try {
    const auto value = json::parseJson5(configuration);
    return value.is_object() &&
           (value.contains("quantization") || value.contains("quantization_config"));
  } catch (const std::exception&) {
    return false;
  }
}

bool safetensorsFileContainsQuantizedWeights(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    throw fs::filesystem_error("Cannot open the weights file", file,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::array<unsigned char, 8> prefix{};
  in.read(reinterpret_cast<char*>(prefix.data()), prefix.size());
  if (in.gcount() < 8) return false;
  std::uint64_t length = 0;
  for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[static_cast<std::size_t>(i)];
  if (length > kQuantizedHeaderLimit) return false;
  // A header longer than the file is truncated: nothing is allocated for it.
  if (length > fs::file_size(file) - 8) return false;
  std::string header(length, '\0');
  in.read(header.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) != length) return false;
  try {
    const auto value = json::parse(header);
    if (!value.is_object()) return false;
    for (const auto& [key, entry] : value.items()) {
      if (key.ends_with(".scales")) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

void validateSourceConfigurationForModelConversion(const fs::path& directory) {
  std::string text;
  try {
    text = json::readFile(directory / "config.json", json::ParseLimits{}.maxBytes);
  } catch (const std::exception&) {
    return;
  }
  if (sourceConfigurationIsQuantized(text))
    throw ModelConversionError::sourceAlreadyQuantized(directory);
}

void validateModelConversionOutputDirectory(const fs::path& output, const fs::path& modelDirectory,
                                            const std::optional<fs::path>& tokenizerDirectory) {
  const auto o = canonicalComponents(output);
  auto check = [&](const fs::path& source) {
    const auto s = canonicalComponents(source);
    if (isPrefix(s, o) || isPrefix(o, s))
      throw ModelConversionError::outputDirectoryMatchesSource(output);
  };
  check(modelDirectory);
  if (tokenizerDirectory) check(*tokenizerDirectory);
}

runtime::HeldWriterTemporary prepareOutputDirectoryForModelConversion(
    const fs::path& output, bool overwriteExistingOutput) {
  if (!overwriteExistingOutput && fs::exists(fs::symlink_status(output)))
    throw ModelConversionError::outputDirectoryExists(output);
  const auto absolute = fs::absolute(output).lexically_normal();
  fs::create_directories(absolute.parent_path());
  removeAbandonedStaging(absolute);
  if (!overwriteExistingOutput && fs::exists(fs::symlink_status(absolute)))
    throw ModelConversionError::outputDirectoryExists(output);
  // Made with mkdir, so it gets the mode of any directory the caller makes (0777 less the
  // umask), which it keeps as the output.
  return runtime::makeHeldWriterTemporaryDirectory(absolute.parent_path(), stagingPrefix(absolute),
                                                   "");
}

void commitModelConversionOutput(const fs::path& staging, const fs::path& output,
                                 bool overwriteExistingOutput) {
  if (!fs::exists(fs::symlink_status(output))) {
    fs::rename(staging, output);
    return;
  }
  if (!overwriteExistingOutput) throw ModelConversionError::outputDirectoryExists(output);
  auto replaced = staging;
  replaced += kReplacedSuffix;
  // Held while set aside, so that no other conversion takes it for a killed one's.
  const auto hold = runtime::holdWriterEntry(output);
  fs::rename(output, replaced);
  try {
    fs::rename(staging, output);
  } catch (...) {
    fs::rename(replaced, output);
    throw;
  }
  fs::remove_all(replaced);
}

void copyModelConversionFiles(const fs::path& modelDirectory,
                              const std::optional<fs::path>& tokenizerDirectory,
                              const fs::path& output) {
  copyModelConversionDirectory(modelDirectory, output, true);
  if (tokenizerDirectory &&
      tokenizerDirectory->lexically_normal() != modelDirectory.lexically_normal()) {
    copyModelConversionDirectory(*tokenizerDirectory, output, false);
  }
}

void removeExistingModelWeights(const fs::path& directory) {
  if (!fs::exists(fs::symlink_status(directory))) return;
  for (const auto& entry : listing(directory)) {
    if (entry.is_directory()) continue;
    if (isWeightsFile(entry.path()) || isWeightIndex(entry.path())) fs::remove(entry.path());
  }
}

}  // namespace VantrelCommon
