#pragma once

// Qwen3.5 checkpoints published for multimodal use (model types "qwen3_5" and "qwen3_5_moe"):
// the text decoder of Qwen35Text.h under "language_model", its settings nested under
// "text_config" (or the whole file when flat). Only the text decoder is built: vision weights
// are dropped when the checkpoint keys are mapped onto the text model's paths. The
// mixture-of-experts variant also splits each layer's fused expert tensors into the stacked
// gate, up and down projections.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelLLM/models/Qwen35Text.h"

namespace VantrelLLM {

struct Qwen35Configuration {
  std::string modelType;               // "model_type", required
  Qwen35TextConfiguration textConfig;  // "text_config", else the top-level object itself

  static Qwen35Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Qwen35Configuration";
  void encode(json::Encoder& encoder) const;
  void checkConstructionLimits() const { textConfig.checkConstructionLimits(); }
};

// The checkpoint keys on the wrapper's paths: vision keys ("vision_tower…", "model.visual…")
// dropped, "model.language_model" renamed "language_model.model", every other key put under
// "language_model.". Two keys that land on one path are nn::UpdateError naming both.
Weights qwen35LanguageModelKeys(Weights weights);

class Qwen35Model : public LLMModel,
                    public KVCacheDimensionProvider,
                    public VantrelCommon::SpeculativeCacheRewindModel {
 public:
  using LLMModel::operator();
  using LLMModel::prepare;
  using LLMModel::sanitize;

  explicit Qwen35Model(const Qwen35Configuration& configuration);

  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  LMOutput operator()(const LMInput::Text& input, const std::optional<KVCacheList>& cache,
                      const std::optional<LMOutput::State>& state) override;
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  void prepare() override;
  // The key mapping, then the text model's sanitizing.
  Weights sanitize(Weights weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::optional<ReasoningConfig> reasoningConfig() const override;
  std::optional<ToolCallFormat> toolCallFormat() const override;
  int speculativeRewindLimit() const override { return 1; }

  int vocabularySize;
  std::shared_ptr<Qwen35TextModel> languageModel;  // "language_model"

 private:
  std::vector<int> kvHeads_;
};

class Qwen35MoEModel : public Qwen35Model {
 public:
  using Qwen35Model::Qwen35Model;
  using Qwen35Model::sanitize;

  // The key mapping; per layer a fused "mlp.experts.gate_up_proj" [E, 2·M, H] split into
  // "mlp.switch_mlp.gate_proj.weight" and ".up_proj.weight" [E, M, H], and with it
  // "mlp.experts.down_proj" renamed "mlp.switch_mlp.down_proj.weight"; then the text model's
  // sanitizing.
  Weights sanitize(Weights weights) override;
};

}  // namespace VantrelLLM
