/*
 * Wraps the Qwen3.5 text model so that multimodal checkpoints load into it. Decoding finds the
 * text settings, and nearly all model calls are forwarded to languageModel unchanged. The real
 * work is in the weights: qwen35LanguageModelKeys() renames keys to the wrapper's paths, the
 * mixture-of-experts variant then splits fused expert tensors under those new names, and the text
 * model's own sanitize() runs last.
 */
#include "VantrelLLM/models/Qwen35.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <string>

namespace VantrelLLM {

namespace {

bool startsWith(const std::string& s, std::string_view prefix) {
  // compare() clamps the length to what s holds, so a key shorter than the prefix yields false and
  // does not throw.
  return s.compare(0, prefix.size(), prefix) == 0;
}

std::string replacingAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or it would match at every step
  // and the loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

[[noreturn]] void refuseCollision(std::string first, std::string second, const std::string& key) {
  // Sorting the two names gives the same message whichever key the unordered iteration met first.
  if (second < first) std::swap(first, second);
  throw nn::UpdateError(nn::UpdateError::Kind::unhandledKeys, key,
                        "Checkpoint keys " + first + " and " + second + " both map to " + key);
}

}  // namespace

Qwen35Configuration Qwen35Configuration::decode(const json::Decoder& decoder) {
  const auto container = decoder.container();
  Qwen35Configuration record;
  record.modelType = container.required<std::string>("model_type");
  if (auto nested = container.decoderIfPresent("text_config")) {
    record.textConfig = Qwen35TextConfiguration::decode(*nested);
  } else {
    // A flat record has no nested object, so the same decoder that supplied the model type is read
    // again for the text settings.
    record.textConfig = Qwen35TextConfiguration::decode(decoder);
  }
  return record;
}

void Qwen35Configuration::encode(json::Encoder& e) const {
  e.encode("model_type", modelType);
  e.encode("text_config", textConfig);
}

// Traced on three keys: "model.language_model.norm.weight" becomes
// "language_model.model.norm.weight", "lm_head.weight" becomes "language_model.lm_head.weight",
// and "language_model.model.norm.weight" stays as it is. The first and the third would therefore
// collide if a checkpoint held both.
Weights qwen35LanguageModelKeys(Weights weights) {
  Weights out;
  std::unordered_map<std::string, std::string> sources;
  for (auto& [key, value] : weights) {
    if (startsWith(key, "vision_tower") || startsWith(key, "model.visual")) continue;
    std::string mapped;
    if (startsWith(key, "model.language_model")) {
      mapped = replacingAll(key, "model.language_model", "language_model.model");
    } else if (!startsWith(key, "language_model.")) {
      mapped = "language_model." + key;
    } else {
      mapped = key;
    }
    // Keeping either of two tensors for one path would load whichever the dictionary's order
    // left.
    if (auto taken = sources.find(mapped); taken != sources.end())
      refuseCollision(taken->second, key, mapped);
    // Remembers the original key for each path, so that a later collision can name both sources.
    sources.emplace(mapped, key);
    out.insert_or_assign(mapped, std::move(value));
  }
  return out;
}

Qwen35Model::Qwen35Model(const Qwen35Configuration& configuration)
    : languageModel(std::make_shared<Qwen35TextModel>(configuration.textConfig)) {
  vocabularySize = languageModel->vocabularySize;
  kvHeads_ = languageModel->kvHeads();
  // The registered name is the first part of each parameter path and must match the
  // "language_model." prefix that the key mapping produces.
  registerModule("language_model", languageModel);
}

mx::array Qwen35Model::operator()(const mx::array& tokens,
                                  const std::optional<KVCacheList>& cache) {
  return (*languageModel)(tokens, cache);
}

LMOutput Qwen35Model::operator()(const LMInput::Text& input,
                                 const std::optional<KVCacheList>& cache,
                                 const std::optional<LMOutput::State>& state) {
  return (*languageModel)(input, cache, state);
}

KVCacheList Qwen35Model::newCache(const std::optional<GenerateParameters>& parameters) {
  return languageModel->newCache(parameters);
}

void Qwen35Model::prepare() {
  languageModel->prepare();
}

Weights Qwen35Model::sanitize(Weights weights) {
  return languageModel->sanitize(qwen35LanguageModelKeys(std::move(weights)));
}

std::vector<std::shared_ptr<nn::Module>> Qwen35Model::loraLayers() const {
  return languageModel->loraLayers();
}

std::optional<ReasoningConfig> Qwen35Model::reasoningConfig() const {
  return languageModel->reasoningConfig();
}

std::optional<ToolCallFormat> Qwen35Model::toolCallFormat() const {
  return languageModel->toolCallFormat();
}

Weights Qwen35MoEModel::sanitize(Weights weights) {
  // The mapping has to come first, because the loop looks tensors up by their mapped names.
  weights = qwen35LanguageModelKeys(std::move(weights));
  // A split tensor must not land on a tensor the checkpoint already holds under that name.
  auto put = [&weights](const std::string& key, mx::array value, const std::string& source) {
    if (weights.contains(key)) refuseCollision(key, source, key);
    weights.insert_or_assign(key, std::move(value));
  };
  for (int l = 0; l < languageModel->configuration.hiddenLayers; ++l) {
    const std::string p = "language_model.model.layers." + std::to_string(l) + ".mlp";
    const std::string source = p + ".experts.gate_up_proj";
    auto gateUp = weights.find(source);
    if (gateUp == weights.end()) continue;
    // The array is copied out before the erase, which invalidates the iterator.
    const auto fused = gateUp->second;
    weights.erase(gateUp);
    if (fused.ndim() < 2) {
      throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, source,
                            "Expected " + source + " of shape [E, 2·M, H]");
    }
    // The axis is counted from the end: for shape [4, 10, 8] it is 1 and g is 5. Rows 0 to 4
    // become the gate projection and rows 5 to 9 the up projection.
    const int axis = static_cast<int>(fused.ndim()) - 2;
    const int g = fused.shape(axis) / 2;
    mx::Shape start(fused.ndim(), 0), stop = fused.shape();
    stop[axis] = g;
    put(p + ".switch_mlp.gate_proj.weight", mx::slice(fused, start, stop), source);
    start[axis] = g;
    stop[axis] = fused.shape(axis);
    put(p + ".switch_mlp.up_proj.weight", mx::slice(fused, start, stop), source);
    const std::string downSource = p + ".experts.down_proj";
    // Reached just for layers that had a fused gate and up tensor; the others left the loop body
    // early and keep their keys.
    if (auto down = weights.find(downSource); down != weights.end()) {
      const auto value = down->second;
      weights.erase(down);
      put(p + ".switch_mlp.down_proj.weight", value, downSource);
    }
  }
  return languageModel->sanitize(std::move(weights));
}

}  // namespace VantrelLLM
