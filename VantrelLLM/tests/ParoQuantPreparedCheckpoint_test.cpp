// The prepared checkpoint: which files are sources, the manifest and what makes it stale,
// unreadable files, the free-space rule, and concurrent writers (threads and processes) that
// must never publish a half-written file.

#include "VantrelLLM/paroquant/ParoQuantPreparedCheckpoint.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "VantrelLLM/paroquant/ParoQuantBackgroundWrite.h"
#include "support/ParoQuantLogCapture.h"
#include "test-support/ArrayValues.h"
#include "test-support/EndedProcess.h"
#include "test-support/TempFolder.h"

// Puts small model folders on disk and follows a prepared checkpoint through its life: the sources
// are listed in a manifest, the manifest is stored with the written weights, and a load compares
// it with the one it is given. A load that meets a stale or unreadable file returns nothing, logs
// the reason and deletes the file, so the tests look at result, log and folder together. The last
// tests run writers against a reader thread; the process test starts this same binary again and
// passes it the folder through a copy of environ.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace VantrelLLM;
namespace prepared = VantrelLLM::ParoQuantPreparedCheckpoint;

// Sets a file's modification time to `seconds` (and nanoseconds) since 1970.
void setModificationTime(const fs::path& file, long seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A model folder with a config, one source weights file and a tokenizer file.
struct ModelFolder {
  ModelFolder() {
    folder.write("config.json", "{}");
    folder.write("tokenizer.json", "{}");
    mx::save_safetensors((folder.path() / "model.safetensors").string(),
                         {{"w", mx::array({1.0f, 2.0f})}});
  }
  const fs::path& path() const { return folder.path(); }
  test_support::TempFolder folder;
};

// A few megabytes, so that a write takes long enough for writers to overlap.
VantrelCommon::Weights convertedWeights() {
  // The first array dominates with 512 * 1024 * 4 = 2097152 bytes. The element types differ so
  // that a load can show whether they survive.
  VantrelCommon::Weights weights = {
      {"model.layers.0.mlp.down_proj.weight", mx::full({512, 1024}, 7u, mx::uint32)},
      {"model.layers.0.mlp.down_proj.scales", mx::full({512, 64}, 0.5f, mx::float16)},
      {"model.embed_tokens.weight", mx::arange(4096.0f)},
  };
  // MLX arrays are lazy, so they are computed here, once, before several threads share them.
  for (auto& [name, array] : weights) mx::eval(array);
  return weights;
}

using llmtest::LogCapture;

std::vector<std::string> names(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ParoQuantPreparedCheckpointTest, OnlyVisibleSafetensorsFilesOfOtherNamesAreSources) {
  ModelFolder model;
  // These are skipped for different reasons: reserved names, a leading dot, an extension in
  // capitals and an extension of another kind.
  for (const auto* name : {"prerotated_cache.safetensors", "prepared_checkpoint.safetensors",
                           "prepared_checkpoint.incomplete.safetensors", ".hidden.safetensors",
                           "weights.SAFETENSORS", "other.bin"}) {
    model.folder.write(name, "x");
  }
  fs::create_directory(model.path() / "sub");
  model.folder.write("sub/inner.safetensors", "x");
  model.folder.write("b.safetensors", "x");
  EXPECT_EQ(names(prepared::sourceWeightFiles(model.path())),
            (std::vector<std::string>{"b.safetensors", "model.safetensors"}));
}

TEST(ParoQuantPreparedCheckpointTest, ManifestListsConfigAndWeightsByNameWithTheirAttributes) {
  ModelFolder model;
  setModificationTime(model.path() / "model.safetensors", 1700000000, 123456789);
  // The nanoseconds count forward from the second even before 1970: -5 s + 0.25 s = -4.75 s.
  setModificationTime(model.path() / "config.json", -5, 250000000);
  const auto manifest = prepared::currentManifest(model.path());
  EXPECT_EQ(manifest.formatVersion, 1);
  ASSERT_EQ(manifest.sources.size(), 2u);
  EXPECT_EQ(manifest.sources[0].name, "config.json");
  EXPECT_EQ(manifest.sources[0].size, 2);
  // 4.75 s before 1970.
  EXPECT_EQ(manifest.sources[0].mtimeNs, -4750000000);
  EXPECT_EQ(manifest.sources[1].name, "model.safetensors");
  EXPECT_EQ(manifest.sources[1].size,
            static_cast<std::int64_t>(fs::file_size(model.path() / "model.safetensors")));
  // This is 1700000000 * 10^9 + 123456789. The value is above 2^53, so passing it through a double
  // would lose the last digits.
  EXPECT_EQ(manifest.sources[1].mtimeNs, 1700000000123456789);

  fs::remove(model.path() / "config.json");
  EXPECT_THROW(prepared::currentManifest(model.path()), fs::filesystem_error);
}

TEST(ParoQuantPreparedCheckpointTest, ManifestJSONRoundTripsAndRequiresEveryKey) {
  prepared::Manifest manifest{1, {{"config.json", 2, -7}, {"model.safetensors", 10, 42}}};
  EXPECT_EQ(manifest.json(),
            R"({"formatVersion":1,"sources":[{"name":"config.json","size":2,"mtimeNs":-7},)"
            R"({"name":"model.safetensors","size":10,"mtimeNs":42}]})");
  EXPECT_EQ(prepared::Manifest::fromJSON(manifest.json()), manifest);
  // Unknown keys are ignored both at the top level and inside a source, while the known ones are
  // still read.
  EXPECT_EQ(
      prepared::Manifest::fromJSON(
          R"({"extra":0,"formatVersion":1,"sources":[{"name":"a","size":1,"mtimeNs":2,"x":3}]})"),
      (prepared::Manifest{1, {{"a", 1, 2}}}));
  // In turn: no version, no sources, a source without mtimeNs, a version given as a string, an
  // array at the top level, and text that is not JSON. The answer is an empty result, not an
  // exception.
  for (const auto* text : {R"({"sources":[]})", R"({"formatVersion":1})",
                           R"({"formatVersion":1,"sources":[{"name":"a","size":1}]})",
                           R"({"formatVersion":"1","sources":[]})", "[]", "not json"}) {
    EXPECT_FALSE(prepared::Manifest::fromJSON(text)) << text;
  }
}

TEST(ParoQuantPreparedCheckpointTest, AWrittenCheckpointLoadsUntilASourceChanges) {
  const auto weights = convertedWeights();
  // Each change, made to a fresh folder with a current prepared checkpoint, makes it stale.
  const std::vector<std::pair<const char*, std::function<void(ModelFolder&)>>> changes = {
      {"touched weights",
       [](ModelFolder& m) { setModificationTime(m.path() / "model.safetensors", 1000); }},
      {"edited config", [](ModelFolder& m) { m.folder.write("config.json", "{\"a\":1}"); }},
      {"added weights", [](ModelFolder& m) { m.folder.write("more.safetensors", "x"); }},
      {"removed weights", [](ModelFolder& m) { fs::remove(m.path() / "model.safetensors"); }},
  };
  // The changes show in different parts of the manifest: the touched file keeps its size, so only
  // mtimeNs differs; the config grows from 2 to 7 bytes; the last two alter the list of sources.
  for (const auto& [what, change] : changes) {
    ModelFolder model;
    const auto manifest = prepared::currentManifest(model.path());
    prepared::writePreparedCheckpoint(weights, manifest, model.path());
    const auto loaded = prepared::loadPreparedCheckpoint(model.path(), manifest);
    ASSERT_TRUE(loaded) << what;
    EXPECT_EQ(loaded->size(), weights.size());
    EXPECT_TRUE(mx::array_equal(loaded->at("model.layers.0.mlp.down_proj.scales"),
                                weights.at("model.layers.0.mlp.down_proj.scales"))
                    .item<bool>());
    EXPECT_EQ(loaded->at("model.layers.0.mlp.down_proj.weight").dtype(), mx::uint32);
    // The checkpoint itself is never a source, so writing it leaves the manifest as it was.
    EXPECT_EQ(prepared::currentManifest(model.path()), manifest) << what;

    change(model);
    LogCapture log;
    EXPECT_FALSE(
        prepared::loadPreparedCheckpoint(model.path(), prepared::currentManifest(model.path())))
        << what;
    EXPECT_TRUE(log.contains("Prepared Checkpoint is stale — re-converting")) << what;
    EXPECT_FALSE(fs::exists(model.path() / prepared::fileName)) << what;
  }
}

TEST(ParoQuantPreparedCheckpointTest, OtherVersionsAndMissingManifestsAreStale) {
  ModelFolder model;
  const auto manifest = prepared::currentManifest(model.path());
  const auto path = model.path() / prepared::fileName;
  auto other = manifest;
  // The sources stay identical, so the version alone has to make this one stale.
  other.formatVersion = 2;
  const std::vector<std::unordered_map<std::string, std::string>> metadata = {
      {{prepared::manifestMetadataKey, other.json()}},
      {{"format", "mlx"}},
      {},
      {{prepared::manifestMetadataKey, "{broken"}},
  };
  for (const auto& entries : metadata) {
    // The writer is a temporary, so the file is closed at the end of this statement, before the
    // load opens it. The load deletes the file, so each round has to write a new one.
    mx::save_safetensors(std::make_shared<mx::io::FileWriter>(path.string()),
                         {{"w", mx::array({1.0f})}}, entries);
    LogCapture log;
    EXPECT_FALSE(prepared::loadPreparedCheckpoint(model.path(), manifest));
    EXPECT_TRUE(log.contains("stale"));
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_FALSE(prepared::loadPreparedCheckpoint(model.path(), manifest));
}

TEST(ParoQuantPreparedCheckpointTest, ATruncatedCheckpointIsDeletedWithoutThrowing) {
  ModelFolder model;
  const auto manifest = prepared::currentManifest(model.path());
  prepared::writePreparedCheckpoint(convertedWeights(), manifest, model.path());
  const auto path = model.path() / prepared::fileName;
  // The cuts fall in different parts of a safetensors file, which starts with an 8-byte header
  // length: half the size keeps the header but loses tensor data, 100 bytes end inside the JSON
  // header, 3 bytes end inside the length, and 0 leaves nothing.
  for (const std::uintmax_t keep :
       {fs::file_size(path) / 2, std::uintmax_t{100}, std::uintmax_t{3}, std::uintmax_t{0}}) {
    // The failed load of the round before deleted the file, so it is written again; the first
    // round uses the one written above.
    if (!fs::exists(path))
      prepared::writePreparedCheckpoint(convertedWeights(), manifest, model.path());
    fs::resize_file(path, keep);
    LogCapture log;
    EXPECT_FALSE(prepared::loadPreparedCheckpoint(model.path(), manifest)) << keep;
    EXPECT_TRUE(log.contains("Prepared Checkpoint unreadable (")) << keep;
    EXPECT_TRUE(log.contains(") — re-converting")) << keep;
    EXPECT_FALSE(fs::exists(path)) << keep;
  }
}

TEST(ParoQuantPreparedCheckpointTest, TheWriteNeedsTwiceTheEstimateWhenTheCapacityIsKnown) {
  // The limit itself is enough: 2 * 100 = 200 passes and 199 does not. An unknown capacity does
  // not stop the write.
  EXPECT_TRUE(prepared::hasRoomFor(200, 100));
  EXPECT_FALSE(prepared::hasRoomFor(199, 100));
  EXPECT_TRUE(prepared::hasRoomFor(std::nullopt, 1000000));
}

TEST(ParoQuantPreparedCheckpointTest, TheWriteLogsTheArraysBytesAndLeavesNoTemporaryFile) {
  ModelFolder model;
  LogCapture log;
  const auto weights = convertedWeights();
  std::int64_t bytes = 0;
  // Here the sum is 2097152 + 65536 + 16384 = 2179072. The log reports the bytes of the arrays,
  // not the size of the file, which also holds a header.
  for (const auto& [name, array] : weights) bytes += static_cast<std::int64_t>(array.nbytes());
  prepared::writePreparedCheckpoint(weights, prepared::currentManifest(model.path()), model.path());
  EXPECT_TRUE(log.contains("Prepared Checkpoint written: " + std::to_string(bytes) + "B in "));
  std::vector<std::string> entries;
  // The iterator also returns names with a leading dot, so a forgotten temporary would appear in
  // this list.
  for (const auto& entry : fs::directory_iterator(model.path())) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries,
            (std::vector<std::string>{"config.json", "model.safetensors",
                                      "prepared_checkpoint.safetensors", "tokenizer.json"}));
}

// A temporary file as a writer of that pid names it.
std::string temporaryOf(long pid) {
  // Only the pid varies between these names, so a different fate for two of them comes from the
  // state of that process.
  return ".prepared_checkpoint." + std::to_string(pid) + ".3.00c0ffee00c0ffee.incomplete";
}

TEST(ParoQuantPreparedCheckpointTest, AWriteRemovesTheTemporariesOfEndedWritersOnly) {
  ModelFolder model;
  const pid_t ended = test_support::endedProcess();
  ASSERT_GT(ended, 0);
  // The parent's pid stands for another live writer: a cleanup that spared only its own process
  // would delete that file.
  const std::vector<std::string> running = {temporaryOf(::getpid()), temporaryOf(::getppid())};
  model.folder.write(temporaryOf(ended), "a killed writer's bytes");
  for (const auto& name : running) model.folder.write(name, "a running writer's bytes");
  prepared::writePreparedCheckpoint(convertedWeights(), prepared::currentManifest(model.path()),
                                    model.path());
  EXPECT_FALSE(fs::exists(model.path() / temporaryOf(ended)));
  for (const auto& name : running) EXPECT_TRUE(fs::exists(model.path() / name)) << name;
  EXPECT_TRUE(fs::exists(model.path() / prepared::fileName));
}

TEST(ParoQuantPreparedCheckpointTest, AFailedWriteIsLoggedAndLeavesNothing) {
  ModelFolder model;
  const auto manifest = prepared::currentManifest(model.path());
  // A directory in the way of the final name makes the rename fail.
  fs::create_directory(model.path() / prepared::fileName);
  // With a file inside, the directory cannot be cleared by a plain remove, which takes only empty
  // ones.
  model.folder.write(std::string(prepared::fileName) + "/keep", "x");
  LogCapture log;
  prepared::writePreparedCheckpoint(convertedWeights(), manifest, model.path());
  EXPECT_TRUE(log.contains("Prepared Checkpoint write failed ("));
  EXPECT_TRUE(log.contains(") — next load converts again"));
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(model.path())) {
    ++entries;
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
  EXPECT_EQ(entries, 4);
}

TEST(ParoQuantPreparedCheckpointTest, TheBackgroundWriteGetsEvaluatedArraysOnly) {
  ModelFolder model;
  const auto manifest = prepared::currentManifest(model.path());
  // A lazy, strided result like the conversion's transposed scales.
  const auto scales =
      mx::astype(mx::transpose(mx::reshape(mx::arange(64.0f), {8, 8})), mx::float16);
  ASSERT_FALSE(scales.is_available());
  // The map holds a copy of scales, but copies of an MLX array share their state, so evaluating
  // the copy makes the original available too.
  startPreparedCheckpointWrite({{"layer.scales", scales}}, manifest, model.path());
  // Evaluated on the caller's thread before the hand-over, so the writer computes nothing.
  EXPECT_TRUE(scales.is_available());
  // The write runs in the background, so the file may not be in place until this returns.
  awaitPreparedCheckpointWrites();
  const auto loaded = prepared::loadPreparedCheckpoint(model.path(), manifest);
  ASSERT_TRUE(loaded);
  // The transposed first row is 0, 8, 16 and so on, while the order before the transpose is 0, 1,
  // 2; equal values show that the layout was respected.
  EXPECT_EQ(test_support::floatValues(loaded->at("layer.scales")),
            test_support::floatValues(scales));
}

// Loads the folder's prepared checkpoint until `done`, failing on any unreadable file seen.
void readUntil(const fs::path& directory, const prepared::Manifest& manifest,
               const std::atomic<bool>& done, std::atomic<int>& goodReads) {
  // A load does not throw on a torn file but logs it as unreadable, and the tests look for that
  // text afterwards. Finding no file before the first write is not a failure.
  while (!done.load()) {
    if (prepared::loadPreparedCheckpoint(directory, manifest)) ++goodReads;
  }
}

TEST(ParoQuantPreparedCheckpointTest, ConcurrentWritingThreadsLeaveAReadableFile) {
  ModelFolder model;
  const auto manifest = prepared::currentManifest(model.path());
  const auto weights = convertedWeights();
  LogCapture log;
  std::atomic<bool> done{false};
  std::atomic<int> goodReads{0};
  // std::thread copies its arguments and atomics cannot be copied, hence cref and ref.
  std::thread reader(readUntil, model.path(), manifest, std::cref(done), std::ref(goodReads));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        prepared::writePreparedCheckpoint(weights, manifest, model.path());
    });
  }
  // The order matters: the writers end first, then the flag stops the reader, and the log is
  // checked after the reader is joined, so no late message is missed.
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_FALSE(log.contains("unreadable"));
  EXPECT_FALSE(log.contains("write failed"));
  EXPECT_TRUE(prepared::loadPreparedCheckpoint(model.path(), manifest));
}

// The writer side of the process test below: runs only when started by it.
TEST(ParoQuantPreparedCheckpointWriterProcess, WritesTheFolderItIsGiven) {
  const char* directory = std::getenv("PAROQUANT_TEST_WRITER_DIRECTORY");
  if (directory == nullptr) GTEST_SKIP() << "started by the concurrent-process test only";
  const auto manifest = prepared::currentManifest(directory);
  const auto weights = convertedWeights();
  for (int i = 0; i < 5; ++i) prepared::writePreparedCheckpoint(weights, manifest, directory);
}

TEST(ParoQuantPreparedCheckpointTest, ConcurrentWritingProcessesLeaveAReadableFile) {
  ModelFolder model;
  const auto manifest = prepared::currentManifest(model.path());
  // Must outlive the spawns, because the environment list holds a pointer into this string and not
  // a copy.
  const std::string variable = "PAROQUANT_TEST_WRITER_DIRECTORY=" + model.path().string();
  std::vector<char*> environment;
  // The child gets the current environment plus one entry. The null pointer at the end is how
  // posix_spawn finds where the list stops.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  // On Linux this link gives the path of the running binary, so the child is the same build of the
  // tests.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // Keeps the child to the writer test; without the filter it would run this test too and start
  // children of its own.
  std::string filter = "--gtest_filter=ParoQuantPreparedCheckpointWriterProcess.*";
  char* arguments[] = {self.data(), filter.data(), nullptr};

  LogCapture log;
  std::atomic<bool> done{false};
  std::atomic<int> goodReads{0};
  std::thread reader(readUntil, model.path(), manifest, std::cref(done), std::ref(goodReads));
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments, environment.data()),
              0);
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only when WIFEXITED is true, so a child ended by a signal fails on
    // the first half. GoogleTest exits with 0 when no test failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;
  reader.join();
  EXPECT_FALSE(log.contains("unreadable"));
  EXPECT_TRUE(prepared::loadPreparedCheckpoint(model.path(), manifest));
  for (const auto& entry : fs::directory_iterator(model.path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".incomplete")) << entry.path();
  }
}

}  // namespace
