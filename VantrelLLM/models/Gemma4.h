#pragma once

// Gemma4 (model types "gemma4" and "gemma4_unified"): a multimodal Gemma 4 checkpoint loaded as
// its text model. The text configuration sits under "text_config" (or at the top level without
// one); the vision and audio towers are dropped and the text tensors moved under
// "language_model.model." before the text model's own conversion.

#include <memory>
#include <string>
#include <string_view>

#include "VantrelLLM/LLMModel.h"
#include "VantrelLLM/models/Gemma4Text.h"
#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelLLM {

struct Gemma4Configuration {
  std::string modelType = "gemma4";    // "model_type"
  Gemma4TextConfiguration textConfig;  // "text_config", else the top level
  // "vocab_size": the top-level vocabulary, which replaces the text configuration's when given.
  std::optional<int> vocabSize;

  void checkConstructionLimits() const { textConfig.checkConstructionLimits(); }

  static Gemma4Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Gemma4Configuration";
  void encode(json::Encoder& encoder) const;
};

class Gemma4Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  using LLMModel::operator();
  using LLMModel::sanitize;

  explicit Gemma4Model(const Gemma4Configuration& config);
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  // Drops the towers ("vision_tower", "multi_modal_projector", "audio_tower", "embed_audio",
  // "embed_vision", "vision_embedder", with or without "model."), moves "model.language_model."
  // to "language_model.model.", then the text model's conversion.
  Weights sanitize(Weights weights) override;
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override;
  std::vector<int> kvHeads() const override { return languageModel->kvHeads(); }
  std::optional<ToolCallFormat> toolCallFormat() const override { return ToolCallFormat::gemma4; }

  int vocabularySize;
  Gemma4Configuration config;
  std::shared_ptr<Gemma4TextModel> languageModel;  // "language_model"
};

}  // namespace VantrelLLM
