/*
 * Stores converted weights in one safetensors file and decides whether a stored one can be used
 * again. currentManifest records the attributes of the source files, writePreparedCheckpoint
 * embeds that record in the file's metadata, and loadPreparedCheckpoint accepts the file only if
 * the embedded record equals the expected one. The functions share no state but the directory
 * itself. The manifest passed to the write should be taken before the sources are read, or a
 * source changed during the conversion would be recorded with its new attributes beside weights
 * made from the old content.
 */
#include "VantrelLLM/paroquant/ParoQuantPreparedCheckpoint.h"

#include <mlx/io.h>
#include <mlx/io/load.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelLLM/paroquant/ParoQuantLog.h"
#include "runtime/Clock.h"
#include "runtime/WriterTemporaries.h"

namespace VantrelLLM::ParoQuantPreparedCheckpoint {

namespace fs = std::filesystem;
namespace mx = mlx::core;

namespace {

// The error_code overload turns a missing file or a refused deletion into a no-op, which the error
// paths calling this depend on.
void removeQuietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

struct FileAttributes {
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
};

FileAttributes attributesOf(const fs::path& file) {
  struct stat status {};
  // stat follows symbolic links, so a linked weights file is recorded with the size and time of
  // its target.
  if (::stat(file.c_str(), &status) != 0) {
    throw fs::filesystem_error("cannot read the attributes of the file", file,
                               std::error_code(errno, std::generic_category()));
  }
  // Seconds and nanoseconds kept apart by the kernel; their sum is exact, before 1970 too.
  return {static_cast<std::int64_t>(status.st_size),
          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 +
              static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

std::optional<std::int64_t> availableCapacity(const fs::path& directory) {
  struct statvfs volume {};
  if (::statvfs(directory.c_str(), &volume) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize.
  const auto capacity =
      static_cast<std::int64_t>(volume.f_bavail) * static_cast<std::int64_t>(volume.f_frsize);
  // A figure of zero or less is treated as unknown, so the write is attempted and its own outcome
  // decides.
  if (capacity <= 0) return std::nullopt;
  return capacity;
}

// A name no other write uses, in this process or another: hidden and without the safetensors
// extension, so neither the source listing nor a load ever takes it for a weights file. It
// carries the writer's pid, so a later write can tell one left by a killed writer.
constexpr const char* kTemporaryPrefix = ".prepared_checkpoint.";
constexpr const char* kTemporarySuffix = ".incomplete";

fs::path uniqueTemporaryPath(const fs::path& directory) {
  return directory / runtime::writerTemporaryName(kTemporaryPrefix, kTemporarySuffix);
}

// Each is as large as the model; nothing else ever removes them.
void removeAbandonedTemporaries(const fs::path& directory) {
  for (const auto& path :
       runtime::abandonedWriterTemporaries(directory, kTemporaryPrefix, kTemporarySuffix)) {
    removeQuietly(path);
  }
}

}  // namespace

const std::set<std::string>& excludedFileNames() {
  // The first entry is the prepared checkpoint's own name. If it were listed as a source, writing
  // the file would change the manifest and make the file stale at once.
  static const std::set<std::string> names = {
      "prepared_checkpoint.safetensors",
      "prepared_checkpoint.incomplete.safetensors",
      "prerotated_cache.safetensors",
  };
  return names;
}

std::string Manifest::json() const {
  // ordered_json keeps the insertion order; the plain json type would sort the keys and put
  // "mtimeNs" before "name".
  nlohmann::ordered_json sourcesJSON = nlohmann::ordered_json::array();
  for (const auto& source : sources) {
    nlohmann::ordered_json entry;
    entry["name"] = source.name;
    entry["size"] = source.size;
    entry["mtimeNs"] = source.mtimeNs;
    sourcesJSON.push_back(std::move(entry));
  }
  nlohmann::ordered_json root;
  root["formatVersion"] = formatVersion;
  root["sources"] = std::move(sourcesJSON);
  // dump throws on a file name that is not valid UTF-8. The write calls this inside its try block,
  // so that ends as a logged failure.
  return root.dump();
}

std::optional<Manifest> Manifest::fromJSON(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so fails the next test.
  const auto root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object()) return std::nullopt;
  const auto version = root.find("formatVersion");
  const auto sourcesJSON = root.find("sources");
  if (version == root.end() || !version->is_number_integer() || sourcesJSON == root.end() ||
      !sourcesJSON->is_array()) {
    return std::nullopt;
  }
  Manifest manifest;
  // Another version number is still parsed here; it is the comparison with the expected manifest
  // that rejects it.
  manifest.formatVersion = version->get<int>();
  for (const auto& entry : *sourcesJSON) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = entry.find("name");
    const auto size = entry.find("size");
    const auto mtime = entry.find("mtimeNs");
    if (name == entry.end() || !name->is_string() || size == entry.end() ||
        !size->is_number_integer() || mtime == entry.end() || !mtime->is_number_integer()) {
      return std::nullopt;
    }
    manifest.sources.push_back(
        {name->get<std::string>(), size->get<std::int64_t>(), mtime->get<std::int64_t>()});
  }
  return manifest;
}

std::vector<fs::path> sourceWeightFiles(const fs::path& directory) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const auto name = entry.path().filename().string();
    // This also skips the "._" companion files that macOS leaves on some volumes, which carry the
    // same extension but hold no weights.
    if (name.starts_with(".")) continue;
    if (entry.path().extension() != ".safetensors") continue;
    if (excludedFileNames().contains(name)) continue;
    files.push_back(entry.path());
  }
  return files;
}

Manifest currentManifest(const fs::path& directory) {
  auto files = sourceWeightFiles(directory);
  // The configuration counts as a source too, so editing it makes the prepared checkpoint stale
  // even when no weights file changed.
  files.push_back(directory / "config.json");
  Manifest manifest;
  for (const auto& file : files) {
    const auto attributes = attributesOf(file);
    manifest.sources.push_back({file.filename().string(), attributes.size, attributes.mtimeNs});
  }
  // Directory listing order is unspecified while manifests compare their sources in order;
  // unsorted, two listings of the same files could differ.
  std::sort(manifest.sources.begin(), manifest.sources.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return manifest;
}

std::optional<VantrelCommon::Weights> loadPreparedCheckpoint(const fs::path& directory,
                                                             const Manifest& expected) {
  const auto path = directory / fileName;
  std::error_code missing;
  // The error_code overload reports a failed lookup as absence instead of throwing.
  if (!fs::exists(path, missing)) return std::nullopt;
  std::pair<VantrelCommon::SafetensorsArrays, VantrelCommon::SafetensorsMetadata> loaded;
  try {
    loaded = VantrelCommon::loadSafetensorsConcurrently({path});
  } catch (const std::exception& error) {
    paroQuantLog().error("Prepared Checkpoint unreadable ({}) — re-converting",
                         logging::pub(std::string(error.what())));
    removeQuietly(path);
    return std::nullopt;
  }
  auto& [arrays, metadata] = loaded;
  // A missing entry, an unparsable one and a manifest that differs all fall through to the stale
  // case below.
  if (auto entry = metadata.find(manifestMetadataKey); entry != metadata.end()) {
    if (auto manifest = Manifest::fromJSON(entry->second); manifest && *manifest == expected) {
      return VantrelCommon::Weights(std::make_move_iterator(arrays.begin()),
                                    std::make_move_iterator(arrays.end()));
    }
  }
  paroQuantLog().notice("Prepared Checkpoint is stale — re-converting");
  removeQuietly(path);
  return std::nullopt;
}

bool hasRoomFor(std::optional<std::int64_t> capacity, std::int64_t estimate) {
  // With an estimate of 4 GB, exactly 8 GB free is enough. An unknown capacity passes.
  return !capacity || *capacity >= 2 * estimate;
}

void writePreparedCheckpoint(const VantrelCommon::Weights& arrays, const Manifest& manifest,
                             const fs::path& directory) {
  auto& clock = runtime::ContinuousClock::shared();
  const auto start = clock.now();
  std::int64_t estimate = 0;
  // nbytes follows from shape and element type, so the sum reads no array data.
  for (const auto& [name, array] : arrays) estimate += static_cast<std::int64_t>(array.nbytes());
  // Done before the free space is measured, so that the space these files held counts as
  // available.
  removeAbandonedTemporaries(directory);
  const auto capacity = availableCapacity(directory);
  if (!hasRoomFor(capacity, estimate)) {
    // The capacity can be dereferenced here because hasRoomFor refuses only when it is known.
    paroQuantLog().notice("Prepared Checkpoint write skipped — free space {}B < {}× estimated {}B",
                          logging::pub(*capacity), logging::pub(2), logging::pub(estimate));
    return;
  }
  const auto temporary = uniqueTemporaryPath(directory);
  try {
    std::unordered_map<std::string, std::string> metadata = {
        {manifestMetadataKey, manifest.json()}};
    // save_safetensors takes its map by value. The copied arrays are handles that share their
    // data, so the weights are not duplicated in memory.
    std::unordered_map<std::string, mx::array> copy(arrays.begin(), arrays.end());
    // Given a path, save_safetensors would append ".safetensors" to this name; a writer keeps the
    // temporary name as it is.
    auto writer = std::make_shared<mx::io::FileWriter>(temporary.string());
    if (!writer->is_open()) {
      throw fs::filesystem_error("cannot create the temporary file", temporary,
                                 std::error_code(errno, std::generic_category()));
    }
    // Moving the writer in gives up the only reference held here, so the file is not kept open
    // through the sync and the rename.
    mx::save_safetensors(std::move(writer), std::move(copy), std::move(metadata));
    // Syncing before the rename keeps a power loss from leaving the final name on content that
    // never reached the disk.
    runtime::syncFile(temporary);
    // rename(2) replaces the target in one step: a reader sees the old file or the new one.
    fs::rename(temporary, directory / fileName);
  } catch (const std::exception& error) {
    paroQuantLog().error("Prepared Checkpoint write failed ({}) — next load converts again",
                         logging::pub(std::string(error.what())));
    // Only the temporary file is removed; a prepared checkpoint already under the final name
    // stays.
    removeQuietly(temporary);
    return;
  }
  const double seconds = std::chrono::duration<double>(clock.now() - start).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
  paroQuantLog().notice("Prepared Checkpoint written: {}B in {}s", logging::pub(estimate),
                        logging::pub(std::string(elapsed)));
}

}  // namespace VantrelLLM::ParoQuantPreparedCheckpoint
