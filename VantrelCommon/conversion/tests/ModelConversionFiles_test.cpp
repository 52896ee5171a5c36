/*
 * Exercises the file side of a conversion on real temporary folders: the checks of the source, the
 * check that output and source do not overlap, the staging directory and its commit, the copying
 * of side files and the removal of old weights. Small helpers write fake checkpoints, list a
 * directory and turn a thrown conversion error into its kind. The staging tests imitate
 * conversions that were killed or are still running by creating directories with the names such
 * conversions use, then look at what remains after the next prepare call. Tests that change the
 * umask restore it before they check results, as it belongs to the whole process.
 */
#include "VantrelCommon/conversion/ModelConversionFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "test-support/EndedProcess.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
namespace fs = std::filesystem;
using Kind = ModelConversionError::Kind;

// Creates missing parent directories, so a test can set up a nested tree by naming its files.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the content is in the file when
  // the helper returns.
  std::ofstream(file, std::ios::binary) << text;
}

// A file that is missing reads as an empty string, so it shows up as a failed comparison and not
// as an exception.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A safetensors file whose header is the given text.
void writeSafetensors(const fs::path& file, const std::string& header) {
  std::string bytes(8, '\0');
  std::uint64_t n = header.size();
  // The format starts with the header length as eight bytes, lowest first: a header of 300 bytes
  // gives 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  // No tensor data follows, even where the header's offsets speak of some, because these checks
  // only need the header.
  write(file, bytes + header);
}

// Lists files and directories alike, without descending. Comparing the whole set also catches
// leftovers that a test did not expect.
std::set<std::string> names(const fs::path& directory) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(directory)) out.insert(e.path().filename().string());
  return out;
}

// Only a ModelConversionError is caught; any other exception leaves the helper and fails the test.
template <typename F>
Kind errorKind(F&& f) {
  try {
    f();
  } catch (const ModelConversionError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no ModelConversionError";
  // Reached only after the failure has been recorded. No test here expects this kind, so the
  // caller's comparison fails as well.
  return Kind::noParameters;
}

const std::string kPlainHeader = R"({"a.weight":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";

// Each folder isolates one case. Safetensors next to a PyTorch file are accepted, while a PyTorch
// file alone gets its own error, distinct from the one for an empty folder. The extension is
// matched by case, so model.SAFETENSORS does not count.
TEST(ModelConversionFiles, ConvertibleWeights) {
  test_support::TempFolder root;
  const auto both = root.path() / "both", bin = root.path() / "bin", empty = root.path() / "empty",
             upper = root.path() / "upper", quantized = root.path() / "quantized";
  writeSafetensors(both / "model.safetensors", kPlainHeader);
  write(both / "pytorch_model.bin", "x");
  write(bin / "pytorch_model.bin", "x");
  fs::create_directories(empty);
  writeSafetensors(upper / "model.SAFETENSORS", kPlainHeader);
  // The a.scales tensor beside a.weight is what marks this checkpoint as quantized.
  writeSafetensors(quantized / "model.safetensors",
                   R"({"a.weight":{},"a.scales":{},"__metadata__":{"format":"mlx"}})");
  EXPECT_NO_THROW(validateConvertibleWeights(both));
  EXPECT_EQ(errorKind([&] { validateConvertibleWeights(bin); }), Kind::unsupportedPyTorchWeights);
  EXPECT_EQ(errorKind([&] { validateConvertibleWeights(empty); }), Kind::noSafetensorsFiles);
  EXPECT_EQ(errorKind([&] { validateConvertibleWeights(upper); }), Kind::noSafetensorsFiles);
  EXPECT_EQ(errorKind([&] { validateConvertibleWeights(quantized); }),
            Kind::sourceAlreadyQuantized);
}

// A tensor name ending in ".scales" marks the file as quantized. Content that cannot be read as a
// header object counts as not quantized and does not throw; only a file that cannot be opened
// does.
TEST(ModelConversionFiles, QuantizedWeightsHeader) {
  test_support::TempFolder root;
  const auto file = root.path() / "w.safetensors";
  writeSafetensors(file, R"({"x.scales":{}})");
  EXPECT_TRUE(safetensorsFileContainsQuantizedWeights(file));
  writeSafetensors(file, R"({"x.SCALES":{}})");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(file));
  writeSafetensors(file, "not json");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(file));
  writeSafetensors(file, "[1]");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(file));
  // Four bytes are too few even for the length field.
  write(file, "1234");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(file));
  // A length of 200,000,000 is refused without reading (the file holds only 20 bytes).
  std::string huge(8, '\0');
  const std::uint64_t n = 200000000;
  for (int i = 0; i < 8; ++i) huge[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * i));
  write(file, huge + R"({"x.scales":{}})");
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(file));
  // A truncated header.
  write(file, std::string("\x40\0\0\0\0\0\0\0", 8) + R"({"x.scales":{}})");
  // The length field says 0x40 = 64 bytes, but only 15 follow, so the name inside them must not be
  // found.
  EXPECT_FALSE(safetensorsFileContainsQuantizedWeights(file));
  EXPECT_THROW(safetensorsFileContainsQuantizedWeights(root.path() / "missing.safetensors"),
               fs::filesystem_error);
}

TEST(ModelConversionFiles, SourceConfiguration) {
  // The presence of the key decides, even when its value is null.
  EXPECT_TRUE(sourceConfigurationIsQuantized(R"({"quantization": null})"));
  // Unquoted keys and a trailing comma are accepted, so a loosely written config is still
  // recognized.
  EXPECT_TRUE(sourceConfigurationIsQuantized(R"({quantization_config: {bits: 4},})"));
  EXPECT_FALSE(sourceConfigurationIsQuantized(R"({"model_type": "llama"})"));
  EXPECT_FALSE(sourceConfigurationIsQuantized("{not json"));
  // The word has to be a key of a top-level object; as an array element it means nothing.
  EXPECT_FALSE(sourceConfigurationIsQuantized(R"(["quantization"])"));
  test_support::TempFolder root;
  // A folder without config.json passes this check.
  EXPECT_NO_THROW(validateSourceConfigurationForModelConversion(root.path()));
  root.write("config.json", R"({"quantization": null})");
  EXPECT_EQ(errorKind([&] { validateSourceConfigurationForModelConversion(root.path()); }),
            Kind::sourceAlreadyQuantized);
}

// Output and source conflict when they are the same directory or one contains the other, since
// replacing the output could then destroy the source.
TEST(ModelConversionFiles, OutputOverlap) {
  test_support::TempFolder root;
  const auto a = root.path() / "a", model = a / "model";
  fs::create_directories(model);
  fs::create_directory_symlink(model, root.path() / "link");
  // The sibling model-q4 shares a prefix with model but not a path component, so it is allowed.
  // The path with ".." resolves to a/model-4bit, also a sibling, and the one through the link
  // resolves to a place inside the model, although its last part does not exist yet.
  const struct {
    fs::path output;
    bool conflicts;
  } cases[] = {
      {model / "out", true},
      {a, true},
      {model, true},
      {a / "model-q4", false},
      {a / "model" / ".." / "model-4bit", false},
      {root.path() / "link" / "out", true},
  };
  for (const auto& c : cases) {
    if (c.conflicts) {
      EXPECT_EQ(errorKind([&] { validateModelConversionOutputDirectory(c.output, model, {}); }),
                Kind::outputDirectoryMatchesSource)
          << c.output;
    } else {
      EXPECT_NO_THROW(validateModelConversionOutputDirectory(c.output, model, {})) << c.output;
    }
  }
  const auto tokenizer = root.path() / "tok";
  fs::create_directories(tokenizer);
  // The tokenizer folder is a source too and is guarded in the same way.
  EXPECT_EQ(errorKind([&] {
              validateModelConversionOutputDirectory(tokenizer / "out", model, tokenizer);
            }),
            Kind::outputDirectoryMatchesSource);
}

TEST(ModelConversionFiles, StagingAndCommit) {
  test_support::TempFolder root;
  const auto output = root.path() / "deep" / "out";
  write(output / "old.txt", "old");
  // Without permission to overwrite, an existing output is an error already at the prepare step,
  // before any conversion work.
  EXPECT_EQ(errorKind([&] { prepareOutputDirectoryForModelConversion(output, false); }),
            Kind::outputDirectoryExists);
  // The returned object has to outlive the commit, as staging below is a reference to the path it
  // provides.
  const auto held = prepareOutputDirectoryForModelConversion(output, true);
  const auto& staging = held.path();
  // Sharing a parent keeps both directories on one file system, where the finished output can be
  // put in place by a rename.
  EXPECT_EQ(staging.parent_path(), output.parent_path());
  EXPECT_TRUE(fs::is_directory(staging));
  // The old output stays until the new one is complete.
  EXPECT_EQ(read(output / "old.txt"), "old");
  write(staging / "new.txt", "new");
  commitModelConversionOutput(staging, output, true);
  // The old output is replaced as a whole, not merged: old.txt is gone.
  EXPECT_EQ(names(output), std::set<std::string>{"new.txt"});
  // Neither the staging directory nor the earlier output set aside remains beside the result.
  EXPECT_EQ(names(output.parent_path()), std::set<std::string>{"out"});

  // Neither a nor b exists yet, so the missing parents have to be created on the way.
  const auto fresh = root.path() / "a" / "b" / "fresh";
  const auto freshStaging = prepareOutputDirectoryForModelConversion(fresh, false);
  commitModelConversionOutput(freshStaging.path(), fresh, false);
  EXPECT_TRUE(fs::is_directory(fresh));
}

// A file's or directory's permission bits.
fs::perms permissions(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

TEST(ModelConversionFiles, TheOutputGetsTheModeOfTheCallersDirectories) {
  for (const mode_t mask : {022, 027, 077}) {
    test_support::TempFolder root;
    const auto output = root.path() / "out";
    // The mask stays in force for prepare, commit and the plain directory, so that all three see
    // the same one.
    const mode_t previous = ::umask(mask);
    const auto staging = prepareOutputDirectoryForModelConversion(output, false);
    commitModelConversionOutput(staging.path(), output, false);
    fs::create_directory(root.path() / "plain");
    ::umask(previous);
    EXPECT_EQ(permissions(output), permissions(root.path() / "plain")) << std::oct << mask;
    // For mask 027 this is 0777 & ~027 = 0750. The staging directory's own mode must not show
    // through in the output.
    EXPECT_EQ(permissions(output), static_cast<fs::perms>(0777 & ~mask)) << std::oct << mask;
  }
}

// A directory as a conversion to "out" of that pid names its staging directory.
std::string stagingOf(long pid, int count, const std::string& suffix = "") {
  // For pid 123 and count 0 this gives ".out.converting-123.0.00c0ffee00c0ffee", with the suffix,
  // if there is one, at the end.
  return ".out.converting-" + std::to_string(pid) + "." + std::to_string(count) +
         ".00c0ffee00c0ffee" + suffix;
}

TEST(ModelConversionFiles, WhatKilledConversionsLeftIsClearedAtTheNextOne) {
  const pid_t ended = test_support::endedProcess();
  // Without a usable pid the names below would not stand for an ended process, so the test stops
  // here.
  ASSERT_GT(ended, 0);
  test_support::TempFolder root;
  const auto output = root.path() / "out";
  write(output / "current.txt", "current");
  // These two name the ended process, one as a half-written staging directory and one as an
  // earlier output set aside. Both have to go, since a current output exists.
  write(root.path() / stagingOf(ended, 0) / "model.safetensors", "half");
  write(root.path() / stagingOf(ended, 1, ".replaced") / "old.txt", "old");
  // Still being written by running processes, or for another output: kept.
  const std::set<std::string> kept = {
      stagingOf(::getppid(), 0),
      stagingOf(::getppid(), 0, ".replaced"),
      stagingOf(::getpid(), 7),
      ".other.converting-" + std::to_string(ended) + ".0.00c0ffee00c0ffee",
      ".out.converting-abc123",
  };
  for (const auto& name : kept) write(root.path() / name / "x", "x");

  const auto staging = prepareOutputDirectoryForModelConversion(output, true);
  auto expected = kept;
  // Only the output and the new staging directory join the kept names, so the set proves both that
  // the leftovers went and that nothing else did.
  expected.insert({"out", staging.path().filename().string()});
  EXPECT_EQ(names(root.path()), expected);
  EXPECT_EQ(read(output / "current.txt"), "current");
}

// A staging directory of the held kind, as a conversion to "out" of that pid names it.
std::string heldStagingOf(long pid, int count, const std::string& suffix = "") {
  // The marker goes before the suffix, so an output set aside ends in ".held.replaced".
  return stagingOf(pid, count, ".held" + suffix);
}

// Staging directories are judged by their conversion's hold on them, not by the pid in their
// name, which another pid namespace (a container converting into the same folder) does not see
// and which the system hands out again: one still held is kept, one whose hold is gone is cleared.
TEST(ModelConversionFiles, StagingDirectoriesAreClearedOnlyOnceTheirHoldIsGone) {
  const pid_t ended = test_support::endedProcess();
  ASSERT_GT(ended, 0);
  test_support::TempFolder root;
  const auto output = root.path() / "out";
  write(output / "current.txt", "current");
  // Left by killed conversions whose pids now name running processes.
  write(root.path() / heldStagingOf(::getppid(), 0) / "model.safetensors", "half");
  // The pid is that of this very process, so a check by pid alone would wrongly keep the
  // directory.
  write(root.path() / heldStagingOf(::getpid(), 1, ".replaced") / "old.txt", "old");
  // Held by running conversions whose pids are not seen here.
  const std::set<std::string> held = {heldStagingOf(ended, 2),
                                      heldStagingOf(ended, 3, ".replaced")};
  // Owns the holds: as long as these descriptors are open, the directories count as being in use.
  std::vector<runtime::FileDescriptor> holds;
  for (const auto& name : held) {
    write(root.path() / name / "x", "x");
    auto hold = runtime::holdWriterEntry(root.path() / name);
    ASSERT_TRUE(hold) << name;
    holds.push_back(std::move(*hold));
  }
  {
    const auto staging = prepareOutputDirectoryForModelConversion(output, true);
    // A second hold on the same directory is refused while the staging object lives, which shows
    // that prepare took one itself.
    EXPECT_FALSE(runtime::holdWriterEntry(staging.path())) << "the new staging is not held";
    auto expected = held;
    expected.insert({"out", staging.path().filename().string()});
    EXPECT_EQ(names(root.path()), expected);
  }
  // Closing the descriptors ends the holds, as the end of a process would. The staging object of
  // the block above has gone out of scope too.
  holds.clear();
  const auto next = prepareOutputDirectoryForModelConversion(output, true);
  // The directories kept before are now cleared, and the staging directory of the first call is
  // gone as well.
  EXPECT_EQ(names(root.path()), (std::set<std::string>{"out", next.path().filename().string()}));
  EXPECT_EQ(read(output / "current.txt"), "current");
}

// Killed between its two renames, a conversion leaves no output but the earlier one set aside:
// that one is the output again, as if the conversion had never run.
TEST(ModelConversionFiles, AnEarlierOutputSetAsideBecomesTheOutputAgain) {
  const pid_t ended = test_support::endedProcess();
  ASSERT_GT(ended, 0);
  test_support::TempFolder root;
  const auto output = root.path() / "out";
  // Even a staging directory with complete content is dropped, because the output set aside takes
  // precedence.
  write(root.path() / stagingOf(ended, 0) / "model.safetensors", "complete");
  write(root.path() / stagingOf(ended, 0, ".replaced") / "old.txt", "old");
  // The error shows the order of steps: the earlier output is put back first and then found to
  // exist. The cleanup holds although the call throws.
  EXPECT_EQ(errorKind([&] { prepareOutputDirectoryForModelConversion(output, false); }),
            Kind::outputDirectoryExists);
  EXPECT_EQ(names(root.path()), std::set<std::string>{"out"});
  EXPECT_EQ(read(output / "old.txt"), "old");
}

// JSON files are copied whatever the case of their extension, and the chat template comes along.
// The weights, their index, the README, hidden files and a directory that merely has a .json name
// stay behind.
TEST(ModelConversionFiles, CopySet) {
  test_support::TempFolder root;
  const auto model = root.path() / "model", tokenizer = root.path() / "tok",
             output = root.path() / "out";
  for (const char* name :
       {"config.json", "tokenizer.json", "model.safetensors.index.json", "model.safetensors",
        "README.md", "TOKENIZER_CONFIG.JSON", ".hidden.json"})
    write(model / name, std::string("model ") + name);
  fs::create_directories(model / "sub.json");
  write(tokenizer / "config.json", "tokenizer config");
  write(tokenizer / "tokenizer.json", "tokenizer tokenizer.json");
  write(tokenizer / "chat_template.jinja", "template");
  fs::create_directories(output);
  copyModelConversionFiles(model, std::nullopt, output);
  EXPECT_EQ(names(output),
            (std::set<std::string>{"config.json", "tokenizer.json", "TOKENIZER_CONFIG.JSON"}));
  // The second copy goes into an output that already holds files. The tokenizer folder wins for
  // tokenizer.json, while config.json remains the model's.
  copyModelConversionFiles(model, tokenizer, output);
  EXPECT_EQ(read(output / "tokenizer.json"), "tokenizer tokenizer.json");
  EXPECT_EQ(read(output / "config.json"), "model config.json");
  EXPECT_EQ(read(output / "chat_template.jinja"), "template");
}

// The side files get the mode the caller's umask gives the weights (whose writer creates its files
// with 0644), whatever mode they have in the source.
TEST(ModelConversionFiles, CopiedFilesGetTheModeOfTheWeightsNotTheSources) {
  for (const mode_t mask : {022, 027, 077}) {
    test_support::TempFolder root;
    const auto model = root.path() / "model", output = root.path() / "out";
    const std::pair<const char*, mode_t> sources[] = {
        {"config.json", 0600}, {"tokenizer.json", 0666}, {"modeling.py", 0755}};
    for (const auto& [name, mode] : sources) {
      write(model / name, name);
      // Set explicitly, because the mode of a newly written file depends on the umask the test
      // runs under.
      ASSERT_EQ(::chmod((model / name).c_str(), mode), 0);
    }
    fs::create_directories(output);
    // Covers only the copy, so the source files and directories are created under the usual mask.
    const mode_t previous = ::umask(mask);
    copyModelConversionFiles(model, std::nullopt, output);
    ::umask(previous);
    for (const auto& [name, mode] : sources) {
      EXPECT_EQ(read(output / name), name);
      // For mask 027 this is 0644 & ~027 = 0640, for the script with 0755 as well, which loses its
      // execute bits.
      EXPECT_EQ(permissions(output / name), static_cast<fs::perms>(0644 & ~mask))
          << name << " " << std::oct << mask;
    }
  }
}

TEST(ModelConversionFiles, RemoveExistingWeights) {
  test_support::TempFolder root;
  // A directory that does not exist is nothing to clean and no error.
  EXPECT_NO_THROW(removeExistingModelWeights(root.path() / "missing"));
  for (const char* name : {"a.safetensors", "model.safetensors.index.json", "config.json"})
    root.write(name, "x");
  removeExistingModelWeights(root.path());
  // The index goes together with the weights it refers to; other JSON files stay.
  EXPECT_EQ(names(root.path()), std::set<std::string>{"config.json"});
}

}  // namespace
