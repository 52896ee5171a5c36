#include "VantrelCommon/load/ModelContainer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/LibraryTokenizer.h"
#include "support/TemporaryDirectory.h"
#include "support/TinyModelFolder.h"

using namespace VantrelCommon;
using namespace std::chrono_literals;

namespace {

class ModelContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_ / "org" / "tiny";
    loadtest::writeTinyModelFolder(folder_);
    container_ = loadtest::TinyModelFactory().loadContainer(folder_, loader_);
  }
  loadtest::TemporaryDirectory dir_;
  std::filesystem::path folder_;
  loadtest::LibraryTokenizerLoader loader_;
  std::shared_ptr<ModelContainer> container_;
};

TEST_F(ModelContainerTest, ActionsRunOneAtATimeInArrivalOrder) {
  std::vector<int> order;
  std::atomic<bool> firstStarted = false;
  std::thread first([&] {
    container_->perform([&](ModelContext&) {
      firstStarted = true;
      std::this_thread::sleep_for(50ms);
      order.push_back(1);
    });
  });
  while (!firstStarted) std::this_thread::yield();
  std::thread second(
      [&] { container_->perform([&](LanguageModel&, const Tokenizer&) { order.push_back(2); }); });
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(ModelContainerTest, AThrowingActionReleasesTheAccess) {
  EXPECT_THROW(container_->perform([](ModelContext&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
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
  EXPECT_EQ(container_->decode(ids), container_->decode(std::span<const std::int64_t>(ids)));
  auto other = dir_ / "other";
  loadtest::writeTinyModelFolder(other);
  loadtest::writeFile(other / "tokenizer.json", R"({"version": "1.0", "added_tokens": [],
    "normalizer": null, "pre_tokenizer": {"type": "Whitespace"}, "post_processor": null,
    "decoder": null, "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "hello": 5},
    "unk_token": "<unk>"}})");
  auto replacement = loader_.load(other);
  container_->update([&](ModelContext& context) { context.tokenizer = replacement; });
  EXPECT_EQ(container_->tokenizer(), replacement);
  EXPECT_EQ(container_->encode("hello"), (std::vector<std::int64_t>{5}));
  // The tokenizer's own errors reach the caller.
  EXPECT_THROW(container_->applyChatTemplate({{{"role", "user"}, {"content", "hi"}}}),
               TokenizerError);
}

TEST_F(ModelContainerTest, DirectoryErrorsLeaveTheAccessFree) {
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
  EXPECT_EQ(container_->perform([](ModelContext& context) { return context.configuration.name(); }),
            "org/remote");
}

}  // namespace
