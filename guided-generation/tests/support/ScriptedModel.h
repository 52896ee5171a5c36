#pragma once

// A language model whose logits follow a script: the logits of the position after the n-th
// forward call (0: the prompt's last position) are script(n), a [W] row. Each call writes its
// positions into the caches and is recorded with the token ids it was given. Its prompt
// preparation either runs the whole prompt and returns the logits, or runs all but the last
// token in chunks and leaves that one to the caller.

#include <mlx/mlx.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace GuidedGeneration::testing {

// A [W] row: the given scores, and `rest` for every other id.
std::vector<float> scores(int width, const std::map<std::int64_t, float>& values, float rest = 0);

class ScriptedModel final : public VantrelCommon::LanguageModel {
 public:
  using Script = std::function<std::vector<float>(int call)>;

  ScriptedModel(Script script, bool prefillReturnsLogits = false)
      : script_(std::move(script)), prefillReturnsLogits_(prefillReturnsLogits) {}

  using VantrelCommon::LanguageModel::operator();
  using VantrelCommon::LanguageModel::prepare;

  mlx::core::array operator()(const mlx::core::array& inputs,
                              const std::optional<VantrelCommon::KVCacheList>& cache) override;
  VantrelCommon::PrepareResult prepare(const VantrelCommon::LMInput& input,
                                       const VantrelCommon::KVCacheList& cache,
                                       const std::optional<VantrelCommon::LMOutput::State>& state,
                                       const VantrelCommon::PrefillParameters& prefill) override;
  VantrelCommon::KVCacheList newCache(
      const std::optional<VantrelCommon::GenerateParameters>& parameters) override;

  // The token ids of every forward call after the prompt's preparation.
  std::vector<std::vector<std::int64_t>> decodeCalls;
  // The prompt positions the preparation ran.
  int preparedPositions = 0;
  // The caches of the last newCache call.
  VantrelCommon::KVCacheList caches;

 private:
  mlx::core::array forward(const mlx::core::array& inputs,
                           const std::optional<VantrelCommon::KVCacheList>& cache);

  Script script_;
  bool prefillReturnsLogits_;
  int calls_ = 0;
};

}  // namespace GuidedGeneration::testing
