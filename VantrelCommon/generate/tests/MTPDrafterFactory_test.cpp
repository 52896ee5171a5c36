/*
 * Follows a drafter from a folder on disk to a usable model. A configuration's "model_type"
 * selects a creator in a type registry, the creator builds the module from the same JSON, and the
 * weights beside it are sanitized and loaded into it. The result is reached through a container
 * whose perform calls lend the context to one body at a time. TestDrafter and writeDrafterFolder
 * must agree on tensor names and sizes, since the load matches one against the other.
 */
#include "VantrelCommon/generate/iterators/MTPDrafterFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VantrelCommon/generate/iterators/QwenMTP.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/TokenizerLoader.h"
#include "VantrelCommon/load/tests/support/TemporaryDirectory.h"
#include "json/Decoder.h"
#include "json/Parse.h"
#include "nn/Linear.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using ::testing::ElementsAre;

// A drafter of one projection "mtp.fc" [hidden, hidden], decoded from "hidden_size"; the
// checkpoint stores the head among the target's tensors, which its sanitizer picks out.
class TestDrafter final : public MTPDrafterModel {
 public:
  // The registered names nest to "mtp", "fc" and the layer's own "weight", which has to spell the
  // stored key "mtp.fc.weight". The last argument leaves out a bias, for which the test folders
  // hold no tensor.
  explicit TestDrafter(int hidden) : fc_(std::make_shared<nn::Linear>(hidden, hidden, false)) {
    head_ = std::make_shared<Head>(fc_);
    registerModule("mtp", head_);
  }
  std::optional<int> maximumBlockSize() const override { return 2; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return true; }
  bool requiresGreedySampling() const override { return true; }
  mx::array draftBlock(LanguageModel&, const mx::array&, const mx::array&, const MTPSharedKV&,
                       const std::optional<mx::array>&, int, int, const LogitSampler&) override {
    return mx::zeros({1, 1});
  }
  Weights sanitize(Weights weights) override {
    return qwenMTPSanitizeWeights(std::move(weights), 1, 0, false);
  }
  const mx::array& fcWeight() const { return fc_->weight; }

 private:
  // Exists to add the second level of the parameter path; the projection itself is shared with the
  // drafter, so fcWeight() sees what was loaded through the head.
  struct Head : nn::Module {
    explicit Head(std::shared_ptr<nn::Linear> fc) : fc(std::move(fc)) {
      // The constructor parameter hides the member of the same name and has already been moved
      // from, so this-> is needed to register the live pointer.
      registerModule("fc", this->fc);
    }
    std::shared_ptr<nn::Linear> fc;
  };
  std::shared_ptr<nn::Linear> fc_;
  std::shared_ptr<Head> head_;
};

// A missing "hidden_size" makes required throw, and LoadingErrors relies on that to provoke the
// factory's decoding error.
std::shared_ptr<MTPDrafterModel> createTestDrafter(const std::string& configuration) {
  const auto document = json::Document::parse(configuration, {.allowJSON5 = true});
  return std::make_shared<TestDrafter>(document.decoder().container().required<int>("hidden_size"));
}

// The 2 by 2 projection fits a "hidden_size" of 2. The embedding tensor has no counterpart in
// TestDrafter and gives the sanitizer something to leave out.
void writeDrafterFolder(const std::filesystem::path& folder, const std::string& config) {
  loadtest::writeFile(folder / "config.json", config);
  mx::save_safetensors((folder / "model.safetensors").string(),
                       {{"mtp.fc.weight", mx::full({2, 2}, 0.5f)},
                        {"model.embed_tokens.weight", mx::zeros({4, 2})}});
}

// Any call marks the running test as failed; ADD_FAILURE does not stop it, so a null pointer is
// still returned.
class NoTokenizer final : public TokenizerLoader {
 public:
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    ADD_FAILURE() << "a drafter loads no tokenizer";
    return nullptr;
  }
};

// The registries are declared ahead of the factory because members are built in that order and the
// factory is constructed from them. Tests register types afterwards and the factory still finds
// them.
struct Factory {
  ModelTypeRegistry<MTPDrafterModel> types;
  MTPDrafterRegistry known;
  MTPDrafterModelFactory factory{types, known};
};

TEST(MTPDrafterFactoryTest, KnownDrafterRepositories) {
  auto& shared = MTPDrafterRegistry::shared();
  EXPECT_TRUE(shared.contains("mlx-community/gemma-4-26B-A4B-it-assistant-bf16"));
  EXPECT_TRUE(shared.contains("mlx-community/gemma-4-31B-it-assistant-bf16"));
  EXPECT_FALSE(shared.contains("mlx-community/Qwen3.5-4B"));
  EXPECT_EQ(shared.models().size(), 2u);
  // Asking for an unknown name yields a usable configuration without adding it to the registry, as
  // the contains check below confirms.
  const ModelConfiguration fresh = shared.configuration("org/unknown");
  EXPECT_EQ(fresh.name(), "org/unknown");
  EXPECT_FALSE(shared.contains("org/unknown"));
  // Addresses are compared, so an equal copy of the registry would not pass.
  EXPECT_EQ(&MTPDrafterModelFactory::shared().modelRegistry(), &shared);
  EXPECT_EQ(&MTPDrafterModelFactory::shared().typeRegistry(), &MTPDrafterTypeRegistry::shared());
  EXPECT_TRUE(
      MTPDrafterModelFactory::shared().contains("mlx-community/gemma-4-31B-it-assistant-bf16"));
}

TEST(MTPDrafterFactoryTest, LoadsARegisteredDrafterFromAFolder) {
  Factory f;
  f.types.registerModelType("test_mtp", createTestDrafter);
  loadtest::TemporaryDirectory folder;
  // config.json in JSON5: a comment and trailing commas.
  writeDrafterFolder(folder.path() / "org" / "drafter",
                     "{ // the head\n \"model_type\": \"test_mtp\", \"hidden_size\": 2, }");
  const auto container = f.factory.loadContainer(folder.path() / "org" / "drafter", NoTokenizer{});
  const ModelConfiguration configuration = container->configuration();
  EXPECT_EQ(configuration.modelDirectory(), folder.path() / "org" / "drafter");
  // The name is made of the last two parts of the path, which is why the folder is nested as
  // org/drafter.
  EXPECT_EQ(configuration.name(), "org/drafter");
  container->perform([](MTPDrafterContext& context) {
    auto drafter = std::dynamic_pointer_cast<TestDrafter>(context.model);
    // ASSERT_TRUE returns from the enclosing function, here the lambda, which therefore has to
    // return void.
    ASSERT_TRUE(drafter);
    // Four values of 0.5 show that the 2 by 2 weight came from the file and not from the layer's
    // initialization.
    EXPECT_EQ(test_support::floatValues(drafter->fcWeight()), std::vector<float>(4, 0.5f));
    EXPECT_EQ(drafter->maximumBlockSize(), 2);
  });
}

TEST(MTPDrafterFactoryTest, LoadingErrors) {
  Factory f;
  f.types.registerModelType("test_mtp", createTestDrafter);
  loadtest::TemporaryDirectory folder;
  // What the payload holds depends on the kind: a file name for the two configuration errors, the
  // type's name for an unsupported type. An exception of another class is not caught here.
  auto expectError = [&](const std::filesystem::path& directory, ModelFactoryError::Kind kind,
                         const std::string& payload) {
    try {
      f.factory.load(directory, NoTokenizer{});
      ADD_FAILURE() << "loaded " << directory;
    } catch (const ModelFactoryError& error) {
      EXPECT_EQ(error.kind(), kind) << error.what();
      EXPECT_EQ(error.payload(), payload) << error.what();
    }
  };
  // No config.json: the file error names the file and the model.
  loadtest::writeFile(folder / "empty" / "model.safetensors", "");
  expectError(folder / "empty", ModelFactoryError::Kind::configurationFileError, "config.json");
  // Loads once more because the helper does not look at the model name; had nothing been thrown,
  // the call above would already have failed the test.
  try {
    f.factory.load(folder / "empty", NoTokenizer{});
  } catch (const ModelFactoryError& error) {
    EXPECT_EQ(error.modelName(), modelDirectoryName(folder / "empty"));
  }
  // A type nobody registered.
  writeDrafterFolder(folder / "other", R"({"model_type": "gemma4_assistant", "hidden_size": 2})");
  expectError(folder / "other", ModelFactoryError::Kind::unsupportedModelType, "gemma4_assistant");
  // The creator's decoding error.
  writeDrafterFolder(folder / "broken", R"({"model_type": "test_mtp"})");
  expectError(folder / "broken", ModelFactoryError::Kind::configurationDecodingError,
              "config.json");
  // The shared drafter type registry is empty: nothing loads through the shared factory.
  try {
    MTPDrafterModelFactory::shared().load(folder / "other", NoTokenizer{});
    ADD_FAILURE();
  } catch (const ModelFactoryError& error) {
    EXPECT_EQ(error.kind(), ModelFactoryError::Kind::unsupportedModelType);
  }
}

TEST(MTPDrafterFactoryTest, PerformBodiesRunOneAtATimeInArrivalOrder) {
  MTPDrafterContainer container(MTPDrafterContext(
      ModelConfiguration::fromDirectory("/models/org/drafter"), std::make_shared<TestDrafter>(2)));
  std::mutex orderLock;
  std::vector<int> order;
  // Counts the bodies running at this moment; two overlapping ones would make an increment give 2
  // instead of 1.
  std::atomic<int> inside = 0;
  std::atomic<bool> firstStarted = false;
  std::thread first([&] {
    container.perform([&](MTPDrafterContext&) {
      // Set from within the body, so the second thread is created only once the first is already
      // inside perform.
      firstStarted = true;
      EXPECT_EQ(++inside, 1);
      // Keeps the first body running long enough for the second thread to arrive and have to wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::lock_guard lock(orderLock);
      order.push_back(1);
      --inside;
    });
  });
  while (!firstStarted) std::this_thread::yield();
  std::thread second([&] {
    const int result = container.perform([&](MTPDrafterContext& context) {
      EXPECT_EQ(++inside, 1);
      std::lock_guard lock(orderLock);
      order.push_back(2);
      --inside;
      return static_cast<int>(context.configuration.name().size());
    });
    // "org/drafter" has 11 characters, so the body's return value came back through perform.
    EXPECT_EQ(result, 11);
  });
  first.join();
  second.join();
  EXPECT_THAT(order, ElementsAre(1, 2));
  // A body's exception reaches the caller. The explicit return type is needed because a lambda
  // that just throws would be deduced as void.
  EXPECT_THROW(container.perform([](MTPDrafterContext&) -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
}

}  // namespace
}  // namespace VantrelCommon
