/*
 * These tests load models through the factories, from a folder on disk to a ready container. They
 * cover the loaded values, heap growth over repeated loads, error texts, the downloads made when a
 * configuration is resolved, and the order in which registered factories are tried. A factory's
 * failure passes the load on to the next one, but a cancellation or a requested stop ends the
 * search. The registry is shared by the whole process, so everything that registers factories sits
 * in one test.
 */
#include <gtest/gtest.h>
#include <malloc.h>
#include <mlx/memory.h>

#include <atomic>
#include <thread>

#include "VantrelCommon/load/DownloadPatterns.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/ModelFactoryRegistry.h"
#include "runtime/Cancellation.h"
#include "support/TemporaryDirectory.h"
#include "support/TinyModelFolder.h"
#include "test-support/ArrayValues.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelCommon;
using loadtest::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

const test_support::LibraryTokenizerLoader kLoader;

// The two folder levels give the model the name "org/tiny-model". The caller keeps the temporary
// directory alive for as long as the folder is used.
fs::path tinyFolder(const TemporaryDirectory& dir) {
  auto folder = dir / "org" / "tiny-model";
  loadtest::writeTinyModelFolder(folder);
  return folder;
}

TEST(GenericModelFactoryTest, ASyntheticFolderLoadsThroughTheDirectoryRoad) {
  TemporaryDirectory dir;
  auto folder = tinyFolder(dir);
  loadtest::TinyModelFactory factory;
  auto container = factory.loadContainer(folder, kLoader);
  auto configuration = container->configuration();
  EXPECT_EQ(configuration.name(), "org/tiny-model");
  EXPECT_EQ(container->modelDirectory(), folder);
  EXPECT_EQ(container->encode("hello world"), (std::vector<std::int64_t>{0, 1}));
  container->perform([&](ModelContext& context) {
    EXPECT_FALSE(context.model->training());
    // Generates the expected weights again from the seed 42, so the loaded ones can be compared
    // value by value without reading the file.
    auto weights = loadtest::TinyLanguageModel::randomWeights({}, 42);
    auto* tiny = dynamic_cast<loadtest::TinyLanguageModel*>(context.model.get());
    // Inside the lambda a failed assertion leaves only the lambda, which is enough to avoid using
    // the null pointer below.
    ASSERT_NE(tiny, nullptr);
    EXPECT_EQ(test_support::floatValues(tiny->lmHead->weight),
              test_support::floatValues(weights.at("lm_head.weight")));
  });
}

// Bytes of the heap in use, the framework's buffers included once its cache is emptied.
std::size_t heapInUse() {
  // MLX keeps freed buffers for reuse; left in its cache they would count as memory in use.
  mlx::core::clear_cache();
  const auto info = ::mallinfo2();
  // uordblks covers the blocks in use in the heap arenas and hblkhd the large ones that malloc
  // maps separately, so both are needed.
  return info.uordblks + info.hblkhd;
}

// A service that loads one folder after another on the same thread keeps nothing of the models it
// released: without the evaluated initial keys each of the model's linear layers would leave
// about 2 KB behind (a megabyte over these loads).
TEST(GenericModelFactoryTest, LoadingAndReleasingAModelFiftyTimesDoesNotGrowTheHeap) {
  TemporaryDirectory dir;
  auto folder = dir / "org" / "tiny-model";
  // Small layers but twelve of them, so that anything kept per layer adds up quickly.
  loadtest::writeTinyModelFolder(folder, {.hiddenSize = 8, .vocabularySize = 16, .layerCount = 12});
  loadtest::TinyModelFactory factory;
  const auto loadAndRelease = [&] {
    auto container = factory.loadContainer(folder, kLoader);
    EXPECT_EQ(container->encode("hello"), (std::vector<std::int64_t>{0}));
  };
  // One load before measuring, so that allocations made once per process are not taken for growth.
  loadAndRelease();
  const std::size_t first = heapInUse();
  for (int i = 0; i < 50; ++i) loadAndRelease();
  const std::size_t last = heapInUse();
  // 256 KiB over 50 loads leaves about 5 KB of noise per load. The difference is printed as a
  // signed number because the heap may also shrink.
  EXPECT_LT(last, first + 256 * 1024)
      << "grew by " << static_cast<long long>(last) - static_cast<long long>(first) << " bytes";
}

// Returns the error text, or "no error" so that an unexpected success shows up as a failed
// comparison. Exceptions of other types pass through and fail the test.
std::string loadError(const fs::path& folder) {
  try {
    loadtest::TinyModelFactory().load(folder, kLoader);
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "no error";
}

TEST(GenericModelFactoryTest, ErrorTexts) {
  TemporaryDirectory dir;
  auto folder = tinyFolder(dir);
  loadtest::writeFile(folder / "config.json", R"({"hidden_size": 8})");
  EXPECT_EQ(loadError(folder),
            "Failed to parse config.json for model 'org/tiny-model': Missing field 'model_type'");
  // This configuration has no hidden_size either, yet the unknown type is what gets reported.
  loadtest::writeFile(folder / "config.json", R"({"model_type": "mystery"})");
  EXPECT_EQ(loadError(folder), "Unsupported model type: mystery");
  // The closing brace is left out on purpose, so this is a syntax error, not a missing field.
  loadtest::writeFile(folder / "config.json", R"({"model_type": "tiny", "hidden_size": 8)");
  EXPECT_EQ(loadError(folder),
            "Failed to parse config.json for model 'org/tiny-model': Invalid JSON");
  fs::remove(folder / "config.json");
  // rfind with position 0 tests for a prefix. The rest of the message is the reason for the failed
  // read and is not compared.
  EXPECT_EQ(loadError(folder).rfind("Error reading 'config.json' for model 'org/tiny-model': ", 0),
            0u);
}

// Records each request and returns a made-up path without touching network or disk. fetch is
// const, hence the mutable list.
class FakeDownloader : public Downloader {
 public:
  struct Call {
    std::string id;
    std::optional<std::string> revision;
    std::vector<std::string> patterns;
  };
  fs::path fetch(const std::string& id, const std::optional<std::string>& revision,
                 const std::vector<std::string>& patterns, bool,
                 const DownloadProgressHandler& progress, std::stop_token) const override {
    calls.push_back({id, revision, patterns});
    // Exactly one report per download, so the number of reports tells which downloads pass the
    // caller's handler on.
    progress({1, 1});
    return "/downloads/" + id;
  }
  mutable std::vector<Call> calls;
};

TEST(ResolveTest, DownloadsWhatIsNotLocal) {
  FakeDownloader downloader;
  int reports = 0;
  auto count = [&](const DownloadProgress&) { ++reports; };

  // The model is local and only its tokenizer lives in a repository, so a single download with the
  // tokenizer patterns is expected.
  auto local =
      ModelConfiguration::fromDirectory("/models/org/m", {}, TokenizerSource::id("org/tok", "v1"));
  auto resolved = resolve(local, downloader, false, count);
  ASSERT_EQ(downloader.calls.size(), 1u);
  EXPECT_EQ(downloader.calls[0].id, "org/tok");
  EXPECT_EQ(downloader.calls[0].revision, "v1");
  EXPECT_EQ(downloader.calls[0].patterns, tokenizerDownloadPatterns());
  EXPECT_EQ(reports, 0) << "the tokenizer download reports no progress";
  EXPECT_EQ(resolved.modelDirectory, "/models/org/m");
  EXPECT_EQ(resolved.tokenizerDirectory, "/downloads/org/tok");

  downloader.calls.clear();
  auto remote = resolve(ModelConfiguration::fromId("org/m", "main"), downloader, true, count);
  // One download serves both directories, because the model patterns include the tokenizer's.
  ASSERT_EQ(downloader.calls.size(), 1u);
  EXPECT_EQ(downloader.calls[0].patterns, modelDownloadPatterns());
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(remote.modelDirectory, "/downloads/org/m");
  EXPECT_EQ(remote.tokenizerDirectory, "/downloads/org/m");
  EXPECT_EQ(remote.name, "org/m");
}

// A factory whose load gives a fixed outcome.
class ScriptedFactory : public loadtest::TinyModelFactory {
 public:
  explicit ScriptedFactory(std::function<void()> before) : before_(std::move(before)) {}
  ModelContext _load(const ResolvedModelConfiguration& configuration,
                     const TokenizerLoader& tokenizerLoader, std::stop_token stop) const override {
    // Counted before the script runs, so an attempt that throws counts too. If before_ returns,
    // the tiny model is really loaded.
    ++calls;
    before_();
    return TinyModelFactory::_load(configuration, tokenizerLoader, stop);
  }
  mutable std::atomic<int> calls = 0;

 private:
  std::function<void()> before_;
};

// One test: the shared registry only grows.
TEST(ModelFactoryRegistryTest, FactoriesAreTriedInOrderAndCancellationIsNeverPassedOver) {
  TemporaryDirectory dir;
  auto folder = tinyFolder(dir);
  auto& registry = ModelFactoryRegistry::shared();
  // The steps below rely on an empty registry; a factory registered earlier in this process would
  // change the order and the counts.
  EXPECT_TRUE(registry.modelFactories().empty()) << "no vision or text module in this test";
  try {
    loadModel(folder, kLoader);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::noModelFactoryAvailable);
  }

  bool cancel = false;
  bool failFirst = true;
  // The flags are captured by reference, so the test can change what this factory does between
  // loads. Cancellation is checked before the ordinary failure.
  auto first = std::make_shared<ScriptedFactory>([&] {
    if (cancel) throw runtime::CancellationError();
    if (failFirst) throw ModelFactoryError::invalidConfiguration("first");
  });
  // Succeeds exactly while failFirst is true, so by default the first factory fails and this one
  // takes over.
  auto second = std::make_shared<ScriptedFactory>([&] {
    if (!failFirst) throw ModelFactoryError::invalidConfiguration("second");
  });
  // The text-model module's trampoline comes before added ones.
  registry.addTrampoline([second] { return second; });
  ModelFactoryTrampolines::registerTrampoline("VantrelLLM.TrampolineModelFactory",
                                              [first] { return first; });
  // A trampoline that returns null adds no factory, which is why the list below has two entries
  // and not three.
  ModelFactoryTrampolines::registerTrampoline("Other.TrampolineModelFactory",
                                              [] { return nullptr; });
  auto factories = registry.modelFactories();
  ASSERT_EQ(factories.size(), 2u);
  EXPECT_EQ(factories[0], first);

  // The first fails, the second succeeds.
  auto container = loadModelContainer(folder, kLoader);
  EXPECT_EQ(container->configuration().name(), "org/tiny-model");
  EXPECT_EQ(second->calls, 1);

  // Both fail: the last error reaches the caller.
  failFirst = false;
  first->calls = 0;
  try {
    cancel = false;
    auto both = std::make_shared<ScriptedFactory>(
        [] { throw ModelFactoryError::invalidConfiguration("first of two failing"); });
    // Registering the same name again replaces the earlier factory. This is needed because with
    // failFirst false the first factory would succeed.
    ModelFactoryTrampolines::registerTrampoline("VantrelLLM.TrampolineModelFactory",
                                                [both] { return both; });
    loadModel(folder, kLoader);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Invalid model configuration: second");
  }

  // A cancelled load ends the search: the next factory is not asked.
  ModelFactoryTrampolines::registerTrampoline("VantrelLLM.TrampolineModelFactory",
                                              [first] { return first; });
  cancel = true;
  // Reset, because the earlier loads have already called this factory.
  second->calls = 0;
  EXPECT_THROW(loadModel(folder, kLoader), runtime::CancellationError);
  EXPECT_EQ(second->calls, 0);

  // A stop requested while a factory fails ends the search as well.
  cancel = false;
  // With this flag set the second factory would load successfully, so the error below proves that
  // it was not asked.
  failFirst = true;
  std::stop_source stop;
  auto stopping = std::make_shared<ScriptedFactory>([&] {
    // The stop is requested before the throw, so the search finds it when it handles the failure.
    stop.request_stop();
    throw ModelFactoryError::invalidConfiguration("stopped");
  });
  ModelFactoryTrampolines::registerTrampoline("VantrelLLM.TrampolineModelFactory",
                                              [stopping] { return stopping; });
  try {
    loadModel(folder, kLoader, stop.get_token());
    FAIL();
  } catch (const ModelFactoryError& e) {
    // The caller gets the factory's own error, not a CancellationError.
    EXPECT_STREQ(e.what(), "Invalid model configuration: stopped");
  }
  EXPECT_EQ(second->calls, 0);
}

}  // namespace
