/*
 * The container gives callers access to a model, its tokenizer and its configuration one operation
 * at a time, and these tests check that rule from several sides. Waiting callers are served in
 * arrival order, and an action that throws gives the access back. An update is seen by later
 * operations. Generation sets up its stream first, while the token loop then runs outside the
 * access, so other callers can go on during a reply.
 */
#include "VantrelCommon/load/ModelContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "VantrelCommon/cache/KVCacheConfiguration.h"
#include "VantrelCommon/generate/tests/support/ScriptedGeneration.h"
#include "support/TemporaryDirectory.h"
#include "support/TinyModelFolder.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelCommon;

namespace {

// Loads a small model from a temporary folder for each test. Members are destroyed in reverse
// order, so the container goes first and the directory last.
class ModelContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two directory levels, because a model's name is taken from the last two components of its
    // path.
    folder_ = dir_ / "org" / "tiny";
    loadtest::writeTinyModelFolder(folder_);
    container_ = loadtest::TinyModelFactory().loadContainer(folder_, loader_);
  }
  loadtest::TemporaryDirectory dir_;
  std::filesystem::path folder_;
  test_support::LibraryTokenizerLoader loader_;
  std::shared_ptr<ModelContainer> container_;
};

TEST_F(ModelContainerTest, ActionsRunOneAtATimeInArrivalOrder) {
  // The first action holds the access until every later caller waits, each arriving only once
  // the one before it is queued; released, they run in that order, never two at once.
  constexpr int kLater = 4;
  // A plain vector without a lock of its own: the container's serial access protects it, and the
  // test reads it after the threads are joined.
  std::vector<int> order;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  // The counter is raised on entry and lowered on exit, so a previous value other than 0 means
  // that another action is inside.
  const auto enter = [&](int caller) {
    if (running.fetch_add(1) != 0) overlapped = true;
    order.push_back(caller);
    running.fetch_sub(1);
  };
  std::atomic<bool> holding = false, release = false;
  // The first action spins until released, which keeps the access taken while the others queue up.
  std::thread first([&] {
    container_->perform([&](ModelContext&) {
      holding = true;
      while (!release) std::this_thread::yield();
      enter(0);
    });
  });
  while (!holding) std::this_thread::yield();
  std::vector<std::thread> later;
  for (int caller = 1; caller <= kLater; ++caller) {
    // The caller number is captured by value, since the loop variable changes while the thread
    // runs. Starting the next thread only after this one is counted as waiting fixes the arrival
    // order.
    later.emplace_back([&, caller] {
      // This overload takes the model and tokenizer instead of the context, yet it queues behind
      // the context overload above.
      container_->perform([&](LanguageModel&, const Tokenizer&) { enter(caller); });
    });
    while (container_->waiterCount() < static_cast<std::size_t>(caller)) std::this_thread::yield();
  }
  release = true;
  first.join();
  for (auto& thread : later) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(container_->waiterCount(), 0u);
}

TEST_F(ModelContainerTest, AThrowingActionReleasesTheAccess) {
  EXPECT_THROW(container_->perform([](ModelContext&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  // Runs on the same thread; if the exception had left the access taken, this call would never
  // return.
  EXPECT_EQ(container_->perform(std::string("value"),
                                [](ModelContext&, std::string v) { return v + "!"; }),
            "value!");
  // A value the action receives moved in, also one that cannot be copied.
  auto unique = std::make_unique<int>(7);
  EXPECT_EQ(container_->perform(std::move(unique), [](LanguageModel&, const Tokenizer&,
                                                      std::unique_ptr<int> p) { return *p; }),
            7);
}

TEST_F(ModelContainerTest, UpdateReplacesWhatLaterOperationsSee) {
  const auto ids = container_->encode("hello world");
  // The vector and span overloads of decode must agree.
  EXPECT_EQ(container_->decode(ids), container_->decode(std::span<const std::int64_t>(ids)));
  auto other = dir_ / "other";
  loadtest::writeTinyModelFolder(other);
  // Replaces the tokenizer file before loading, so that "hello" gets the id 5, which tells the new
  // tokenizer from the old one.
  loadtest::writeFile(other / "tokenizer.json", R"({"version": "1.0", "added_tokens": [],
    "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null,
    "decoder": null, "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "hello": 5},
    "unk_token": "<unk>"}})");
  auto replacement = loader_.load(other);
  container_->update([&](ModelContext& context) { context.tokenizer = replacement; });
  // Compares pointers: the container hands out the very tokenizer that was put in.
  EXPECT_EQ(container_->tokenizer(), replacement);
  EXPECT_EQ(container_->encode("hello"), (std::vector<std::int64_t>{5}));
  // The tokenizer's own errors reach the caller.
  EXPECT_THROW(container_->applyChatTemplate({{{"role", "user"}, {"content", "hi"}}}),
               TokenizerError);
}

TEST_F(ModelContainerTest, DirectoryErrorsLeaveTheAccessFree) {
  // Swaps the local configuration for a repository id, which has no directory to return.
  container_->update([](ModelContext& context) {
    context.configuration = ModelConfiguration::fromId("org/remote");
  });
  try {
    container_->modelDirectory();
    FAIL();
  } catch (const ModelConfiguration::DirectoryError& e) {
    EXPECT_STREQ(e.what(),
                 "Model configuration 'org/remote' has not been resolved to a local directory.");
  }
  // Works only if the error above gave the access back.
  EXPECT_EQ(container_->perform([](ModelContext& context) { return context.configuration.name(); }),
            "org/remote");
}

TEST(ModelContainerGenerateTest, StreamsTheModelsOutputAndThrowsSetUpErrors) {
  auto tokenizer =
      std::make_shared<test_support::PieceTokenizer>(std::vector<std::string>{"</s>"}, "</s>");
  // The model is scripted to emit 'h', 'i' and then 256, which adds no text and ends the reply
  // with the reason stop.
  ModelContainer container(
      test_support::scriptedContext(test_support::scriptedModel({'h', 'i', 256}, 257), tokenizer));
  // Temperature 0 takes the highest-scoring token each time, so the reply does not depend on
  // chance.
  auto stream =
      container.generate(test_support::scriptedPrompt(), GenerateParameters{.temperature = 0});
  std::string text;
  std::optional<GenerateCompletionInfo> info;
  for (const auto& element : stream.collect()) {
    // info is set by the completion record, so any element after it would fail here.
    EXPECT_FALSE(info) << "the completion record comes last";
    text += element.chunk().value_or("");
    info = element.info();
  }
  EXPECT_EQ(text, "hi");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->promptTokenCount, 3);
  EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
  // Conflicting cache settings throw the plan's error; the container stays usable.
  EXPECT_THROW(
      container.generate(test_support::scriptedPrompt(),
                         GenerateParameters{.kvCache = KVCacheConfiguration{}, .kvBits = 4}),
      KVCacheConfigurationError);
  EXPECT_EQ(container.perform([](ModelContext&) { return 1; }), 1);
}

TEST(ModelContainerGenerateTest, TheTokenLoopRunsOutsideTheSerialAccess) {
  // A model whose decoding steps after the first wait until the test lets them go.
  std::mutex mutex;
  std::condition_variable opened;
  // Guarded by the mutex. The three variables are declared before the model, so they outlive the
  // stream that may still wait on them.
  bool open = false;
  auto model =
      std::make_shared<test_support::FakeLanguageModel>(test_support::FakeLanguageModel::Options{
          .vocabulary = 258, .multiplier = 0, .incrementAt = [&](int p) {
            // The prompt has three tokens at positions 0 to 2. Position 2 yields the first 'y'
            // without waiting, which lets generate return; later positions block here.
            if (p >= 3) {
              std::unique_lock lock(mutex);
              opened.wait(lock, [&] { return open; });
            }
            return p < 5 ? 'y' : 256;
          }});
  ModelContainer container(test_support::scriptedContext(
      model,
      std::make_shared<test_support::PieceTokenizer>(std::vector<std::string>{"</s>"}, "</s>")));
  auto stream =
      container.generate(test_support::scriptedPrompt(), GenerateParameters{.temperature = 0});
  // The prompt is prefilled and the access free while the loop waits in the model.
  EXPECT_EQ(container.perform([](ModelContext& context) { return context.configuration.name(); }),
            "models/scripted");
  {
    // The flag changes under the mutex, so a model thread cannot test it, miss the notification
    // and then sleep for good. The block ends before notify_all, so the woken thread can take the
    // lock.
    std::lock_guard guard(mutex);
    open = true;
  }
  opened.notify_all();
  std::string text;
  for (const auto& element : stream.collect()) text += element.chunk().value_or("");
  // Positions 2, 3 and 4 each give 'y'; position 5 gives 256 and ends the reply.
  EXPECT_EQ(text, "yyy");
}

}  // namespace
