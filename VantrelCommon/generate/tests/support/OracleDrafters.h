#pragma once

// Drafters that know the right tokens: a sequence by position (the prompt, then a plain
// decoding's output), proposed where a seeded coin per position says yes and replaced by the
// next id otherwise. They cost next to nothing, so tests and benchmarks see only the verifying
// model's work and choose the acceptance pattern.

#include <mlx/mlx.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/iterators/MTPDrafter.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace test_support {

struct Oracle {
  std::vector<std::int64_t> sequence;
  int vocabulary = 64;
  double agreement = 0.5;  // share of positions proposed right
  std::uint64_t seed = 1;

  // The proposal for the token at position p.
  std::int64_t proposal(int p) const {
    const std::int64_t right = p < static_cast<int>(sequence.size()) ? sequence[p] : 0;
    const std::uint64_t coin =
        (seed * 6364136223846793005ull + static_cast<std::uint64_t>(p) * 1442695040888963407ull) >>
        33;
    const bool agree = static_cast<double>(coin % 1000) / 1000.0 < agreement;
    return agree ? right : (right + 1) % vocabulary;
  }
};

// A multi-token-prediction drafter for a greedy target that emits shared keys and values.
class OracleMTPDrafter final : public VantrelCommon::MTPDrafterModel {
 public:
  explicit OracleMTPDrafter(Oracle oracle) : oracle_(std::move(oracle)) {}
  std::optional<int> maximumBlockSize() const override { return std::nullopt; }
  bool requiresSharedTargetKV() const override { return true; }
  bool requiresPromptPrefill() const override { return false; }
  bool requiresGreedySampling() const override { return true; }
  mlx::core::array draftBlock(VantrelCommon::LanguageModel&, const mlx::core::array&,
                              const mlx::core::array&, const VantrelCommon::MTPSharedKV&,
                              const std::optional<mlx::core::array>&, int queryOffset,
                              int blockSize, const VantrelCommon::LogitSampler&) override {
    std::vector<int> out;
    for (int i = 1; i < blockSize; ++i) {
      out.push_back(static_cast<int>(oracle_.proposal(queryOffset + i)));
    }
    return mlx::core::array(out.data(), {1, static_cast<int>(out.size())}, mlx::core::int32);
  }

 private:
  Oracle oracle_;
};

// A draft model whose token after position p is the oracle's proposal for p + 1; its one cache
// only counts positions.
class OracleDraftModel final : public VantrelCommon::LanguageModel {
 public:
  explicit OracleDraftModel(Oracle oracle) : oracle_(std::move(oracle)) {}
  using VantrelCommon::LanguageModel::operator();
  mlx::core::array operator()(const mlx::core::array& inputs,
                              const std::optional<VantrelCommon::KVCacheList>& cache) override {
    namespace mx = mlx::core;
    const int L = inputs.shape(-1);
    const int start = cache && !cache->empty() ? cache->front()->offset() : 0;
    if (cache) {
      const mx::array kv = mx::zeros({1, 1, L, 1});
      for (const auto& c : *cache) c->update(kv, kv);
    }
    std::vector<int> next;
    for (int i = 0; i < L; ++i) next.push_back(static_cast<int>(oracle_.proposal(start + i + 1)));
    const mx::array ids(next.data(), {1, L}, mx::int32);
    return mx::astype(
        mx::equal(mx::expand_dims(ids, -1), mx::arange(oracle_.vocabulary, mx::int32)),
        mx::float32);
  }
  VantrelCommon::PrepareResult prepare(const VantrelCommon::LMInput& input,
                                       const VantrelCommon::KVCacheList&,
                                       const std::optional<VantrelCommon::LMOutput::State>&,
                                       const VantrelCommon::PrefillParameters&) override {
    return VantrelCommon::PrepareResult::tokens(input.text);
  }
  VantrelCommon::KVCacheList newCache(
      const std::optional<VantrelCommon::GenerateParameters>&) override {
    return {std::make_shared<VantrelCommon::KVCacheSimple>()};
  }

 private:
  Oracle oracle_;
};

}  // namespace test_support
