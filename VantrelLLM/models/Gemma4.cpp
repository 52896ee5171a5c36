/*
 * Model calls here are forwarded to one owned text model. What this wrapper adds is the choice of
 * where the text configuration is read from and a rewrite of tensor names that runs before the
 * text model's own sanitize. The text model is registered as "language_model", so a tensor reaches
 * it when its rewritten name starts with that prefix.
 */
#include "VantrelLLM/models/Gemma4.h"

#include <array>

#include "VantrelLLM/GemmaConfigurationKeys.h"

namespace VantrelLLM {

Gemma4Configuration Gemma4Configuration::decode(const json::Decoder& decoder) {
  const auto top = decoder.container();
  Gemma4Configuration c;
  if (auto type = top.optional<std::string>("model_type")) c.modelType = *type;
  c.vocabSize = top.optional<int>("vocab_size");
  // A "text_config" that is present but null counts as absent, so a flat configuration is decoded
  // from the top level.
  const bool nested = top.contains(gemmaKeys::textConfig) && !top.decodeNil(gemmaKeys::textConfig);
  c.textConfig =
      Gemma4TextConfiguration::decode(nested ? top.nestedContainer(gemmaKeys::textConfig) : top);
  // The top-level vocabulary wins where there is one; without it the text configuration's
  // stands (a fixed 262144 there would refuse every other vocabulary).
  if (c.vocabSize) c.textConfig.vocabSize = *c.vocabSize;
  return c;
}

void Gemma4Configuration::encode(json::Encoder& e) const {
  e.encode("model_type", modelType);
  e.encode(gemmaKeys::textConfig, textConfig);
  // The text configuration's vocabulary is written, since it holds the effective value even when
  // no top-level one was read.
  e.encode("vocab_size", textConfig.vocabSize);
}

Gemma4Model::Gemma4Model(const Gemma4Configuration& config)
    : vocabularySize(config.textConfig.vocabSize),
      config(config),
      languageModel(std::make_shared<Gemma4TextModel>(config.textConfig)) {
  registerModule("language_model", languageModel);
}

mx::array Gemma4Model::operator()(const mx::array& tokens,
                                  const std::optional<KVCacheList>& cache) {
  return (*languageModel)(tokens, cache);
}

KVCacheList Gemma4Model::newCache(const std::optional<GenerateParameters>& parameters) {
  return languageModel->newCache(parameters);
}

Weights Gemma4Model::sanitize(Weights weights) {
  static constexpr std::array<std::string_view, 6> towers = {
      "vision_tower", "multi_modal_projector", "audio_tower",
      "embed_audio",  "embed_vision",          "vision_embedder"};
  const std::string model = "model.";
  const std::string language = "language_model.";
  Weights moved;
  for (auto& [name, array] : weights) {
    const bool underModel = name.starts_with(model);
    // "model." is taken off before the tower test, so one prefix list serves both spellings.
    std::string s = underModel ? name.substr(model.size()) : name;
    bool tower = false;
    for (auto prefix : towers) tower = tower || s.starts_with(prefix);
    if (tower) continue;
    if (underModel && s.starts_with(language)) {
      // For example "model.language_model.norm.weight" becomes "language_model.model.norm.weight".
      // A name that starts with "language_model." without "model." keeps its spelling.
      s = "language_model.model." + s.substr(language.size());
    }
    moved.insert_or_assign(std::move(s), std::move(array));
  }
  return languageModel->sanitize(std::move(moved));
}

std::vector<std::shared_ptr<nn::Module>> Gemma4Model::loraLayers() const {
  return languageModel->loraLayers();
}

}  // namespace VantrelLLM
