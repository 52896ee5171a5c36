// Guided decoding on the real SmolLM2 folder feeds each sampled token and the run of tokens the
// grammar forces after it to the model as one forward: the answer is token for token the one of
// a model fed one token per forward, as guided decoding fed it before.
#include <gtest/gtest.h>
#include <mlx/ops.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "TestPaths.h"
#include "VantrelCommon/cache/KVCacheStatus.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "engine/ChatInput.h"
#include "engine/GuidedPath.h"
#include "engine/TransformersTokenizerLoader.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace VantrelCommon;

// The wrapped model, recording the tokens of every forward the loop calls (the prompt goes
// through prepare) and the lengths of those of several tokens; with oneTokenPerForward, each of
// those runs as one forward per token.
class RecordingModel : public LanguageModel {
 public:
  RecordingModel(std::shared_ptr<LanguageModel> inner, bool oneTokenPerForward)
      : inner_(std::move(inner)), oneTokenPerForward_(oneTokenPerForward) {}

  using LanguageModel::prepare;
  void prepare() override { inner_->prepare(); }
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override {
    return inner_->prepare(input, cache, state, prefill);
  }
  LMOutput operator()(const LMInput::Text& input, const std::optional<KVCacheList>& cache,
                      const std::optional<LMOutput::State>& state) override {
    const int count = input.tokens.shape(-1);
    if (count > 1) lengths.push_back(count);
    const mx::array ids = mx::contiguous(mx::astype(mx::reshape(input.tokens, {-1}), mx::int32));
    mx::eval(ids);
    fed.insert(fed.end(), ids.data<std::int32_t>(), ids.data<std::int32_t>() + count);
    if (!oneTokenPerForward_) return (*inner_)(input, cache, state);
    std::optional<LMOutput> output;
    for (int t = 0; t < count; ++t) {
      const LMInput::Text one(mx::slice(input.tokens, {0, t}, {1, t + 1}));
      output = (*inner_)(one, cache, output ? output->state : state);
    }
    return std::move(*output);
  }
  mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>& cache) override {
    return (*inner_)(inputs, cache);
  }
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override {
    return inner_->newCache(parameters);
  }
  KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters) override {
    return inner_->cacheStatus(parameters);
  }

  std::vector<std::int32_t> fed;
  std::vector<int> lengths;

 private:
  std::shared_ptr<LanguageModel> inner_;
  bool oneTokenPerForward_;
};

TEST(GuidedForcedRuns, OneForwardPerRunAnswersAsOneForwardPerToken) {
  const fs::path folder = kModelFixtureDir;
  if (!fs::exists(folder / "config.json"))
    GTEST_SKIP() << "the model folder of setup is not at " << folder;
  // Long keys and constants the grammar forces token after token.
  std::ifstream file(fs::path(kSourceDir) / "engine/bench/ForcedRuns.schema.json");
  ASSERT_TRUE(file);
  const std::string schema(std::istreambuf_iterator<char>(file), {});

  const auto container =
      VantrelLLM::LLMModelFactory::shared()->loadContainer(folder, TransformersTokenizerLoader());
  container->perform([&](ModelContext& context) {
    const LMInput input = chatInput(context, "You answer with JSON.", "Bob is 42.");
    const auto guided = makeGuidedModel(context);
    const GuidedRequest request{
        .jsonSchema = schema,
        .maxOutputTokens = 128,
        .promptTokens = static_cast<std::int64_t>(input.text.tokens.size())};
    const auto answer = [&](const std::shared_ptr<RecordingModel>& model) {
      return generateGuided(
          ModelContext(context.configuration, model, context.processor, context.tokenizer), *guided,
          input, request, [](const auto&) {}, {});
    };
    const auto byRuns = std::make_shared<RecordingModel>(context.model, false);
    const Outcome runs = answer(byRuns);
    const auto byTokens = std::make_shared<RecordingModel>(context.model, true);
    const Outcome tokens = answer(byTokens);

    // The forced runs were fed as one forward each, some of them long.
    ASSERT_FALSE(byRuns->lengths.empty());
    EXPECT_GE(*std::max_element(byRuns->lengths.begin(), byRuns->lengths.end()), 8);
    EXPECT_EQ(byRuns->fed, byTokens->fed);
    EXPECT_EQ(runs.text, tokens.text);
    EXPECT_EQ(runs.outputTokens, tokens.outputTokens);
    EXPECT_NE(runs.text.find("221B Baker Street"), std::string::npos) << runs.text;
  });
}

}  // namespace
}  // namespace engine
