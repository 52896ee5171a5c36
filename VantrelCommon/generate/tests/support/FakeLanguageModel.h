#pragma once

// A language model whose next token is a known function of the last one: the logits of every
// position are 100 at (multiplier × token + increment) mod V and 0 elsewhere, so any sampler
// at a moderate temperature picks that token. Each forward step writes its positions into the
// caches (one full-precision cache per layer), so offsets can be checked. Its prompt
// preparation runs the prompt in chunks (leaving the last token for the first decoding step),
// or all at once returning the last logits. The increment may depend on the position, so that a
// draft model can disagree with a target exactly where a test wants it to. With constant logits
// instead, a step costs almost nothing but the cache update: the benchmark's stand-in.

#include <mlx/mlx.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace test_support {

class FakeLanguageModel final : public VantrelCommon::LanguageModel {
 public:
  enum class Prefill { chunked, wholePrompt };
  struct Options {
    int vocabulary = 16;
    int layers = 1;
    Prefill prefill = Prefill::chunked;
    int multiplier = 1;
    int increment = 1;
    // [1, 1, V] logits every step returns instead of the one-hot ones.
    std::optional<mlx::core::array> constantLogits;
    // When set, the increment of the token that follows absolute position p (the first cache's
    // offset before the step plus the index in the input) instead of `increment`.
    std::function<int(int p)> incrementAt;
  };

  explicit FakeLanguageModel(Options options) : options_(std::move(options)) {}

  using VantrelCommon::LanguageModel::operator();
  using VantrelCommon::LanguageModel::prepare;

  mlx::core::array operator()(const mlx::core::array& inputs,
                              const std::optional<VantrelCommon::KVCacheList>& cache) override {
    namespace mx = mlx::core;
    const int B = inputs.shape(0);
    const int L = inputs.shape(-1);
    stepLengths.push_back(L);
    if (!cache) ++stepsWithoutCache;
    const int start = cache && !cache->empty() ? cache->front()->offset() : 0;
    if (cache) {
      const mx::array kv = mx::zeros({B, 1, L, 2});
      for (const auto& c : *cache) c->update(kv, kv);
    }
    if (options_.constantLogits) {
      return L == 1 ? *options_.constantLogits
                    : mx::broadcast_to(*options_.constantLogits, {B, L, options_.vocabulary});
    }
    mx::array increment = mx::array(options_.increment);
    if (options_.incrementAt) {
      std::vector<int> steps;
      for (int i = 0; i < L; ++i) steps.push_back(options_.incrementAt(start + i));
      increment = mx::array(steps.data(), {L}, mx::int32);
    }
    const mx::array next =
        mx::remainder(mx::astype(inputs, mx::int32) * mx::array(options_.multiplier) + increment,
                      mx::array(options_.vocabulary));
    const mx::array hot =
        mx::equal(mx::expand_dims(next, -1), mx::arange(options_.vocabulary, mx::int32));
    return mx::astype(hot, mx::float32) * mx::array(100.0f);
  }

  VantrelCommon::PrepareResult prepare(const VantrelCommon::LMInput& input,
                                       const VantrelCommon::KVCacheList& cache,
                                       const std::optional<VantrelCommon::LMOutput::State>&,
                                       const VantrelCommon::PrefillParameters& prefill) override {
    namespace mx = mlx::core;
    using VantrelCommon::PrepareResult;
    const mx::array& tokens = input.text.tokens;
    const int L = tokens.shape(-1);
    const std::optional<VantrelCommon::KVCacheList> caches =
        cache.empty() ? std::nullopt : std::optional(cache);
    auto run = [&](const mx::array& part) {
      auto logits = (*this)(part.ndim() == 1 ? mx::expand_dims(part, 0) : part, caches);
      std::vector<mx::array> arrays{logits};
      for (const auto& c : cache) {
        for (auto& a : c->innerState()) arrays.push_back(a);
      }
      mx::eval(arrays);
      return logits;
    };
    if (options_.prefill == Prefill::wholePrompt) {
      return PrepareResult::logits(VantrelCommon::LMOutput(run(tokens)));
    }
    const int processed =
        prefill.forEachChunk(L, 1, VantrelCommon::PrefillParameters::defaultStepSize, std::nullopt,
                             [&](int begin, int end) {
                               prefillChunks.emplace_back(begin, end);
                               run(mx::slice(tokens, {begin}, {end}));
                             });
    return PrepareResult::tokens(VantrelCommon::LMInput::Text(mx::slice(tokens, {processed}, {L})));
  }

  VantrelCommon::KVCacheList newCache(
      const std::optional<VantrelCommon::GenerateParameters>& parameters) override {
    newCacheCalls.push_back(parameters.has_value());
    VantrelCommon::KVCacheList caches;
    for (int i = 0; i < options_.layers; ++i) {
      caches.push_back(std::make_shared<VantrelCommon::KVCacheSimple>());
    }
    return caches;
  }

  // Observations.
  std::vector<int> stepLengths;
  int stepsWithoutCache = 0;
  std::vector<std::pair<int, int>> prefillChunks;
  std::vector<bool> newCacheCalls;  // whether parameters were given

 private:
  Options options_;
};

}  // namespace test_support
