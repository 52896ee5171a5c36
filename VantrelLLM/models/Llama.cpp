/*
 * Reads and validates a Llama or Mistral configuration, turns it into a layout for the shared
 * dense decoder, and picks the chat conventions that suit the model. Decoding checks the rotary
 * scaling dictionary first; the layout later filters the same dictionary before giving it to the
 * rotary factory. The forward pass itself belongs to the shared decoder, so the differences
 * between the two model types come down to configuration values and the sliding window.
 */
#include "VantrelLLM/models/Llama.h"

#include <algorithm>
#include <cctype>

#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

void checkLlamaRopeScaling(const json::KeyedContainer& c, const StringOrNumberMap& scaling) {
  if (!scaling.contains("factor")) {
    throw c.dataCorruptedError(llamaKeys::ropeScaling, "rope_scaling must contain 'factor'");
  }
  // "type" wins when both keys are present; "rope_type" is looked up only when it is missing.
  // effectiveLlamaRopeScaling follows the same order.
  auto type = scaling.find("type");
  if (type == scaling.end()) type = scaling.find("rope_type");
  if (type == scaling.end()) {
    throw c.dataCorruptedError(llamaKeys::ropeScaling,
                               "rope_scaling must contain either 'type' or 'rope_type'");
  }
  // A type that is not a string passes this check and is dealt with in effectiveLlamaRopeScaling.
  if (const auto* name = type->second.stringValue()) {
    if (*name != "linear" && *name != "dynamic" && *name != "yarn" && *name != "llama3") {
      throw c.dataCorruptedError(
          llamaKeys::ropeScaling,
          "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'yarn', or 'llama3'");
    }
  }
}

std::optional<StringOrNumberMap> effectiveLlamaRopeScaling(
    const std::optional<StringOrNumberMap>& s) {
  if (!s) return std::nullopt;
  auto type = s->find("type");
  if (type == s->end()) type = s->find("rope_type");
  // Drops the whole dictionary, factor included: a "type" of 1 gives an unscaled embedding even
  // beside a "rope_type" of "llama3". A dictionary with neither key is returned unchanged.
  if (type != s->end() && !type->second.isString()) return std::nullopt;
  return s;
}

const ConfigurationKeys<LlamaConfiguration>& LlamaConfiguration::keys() {
  using C = LlamaConfiguration;
  static const auto k = withLlamaKeys(ConfigurationKeys<C>())
                            .optional("model_type", &C::modelType)
                            .optional("sliding_window", &C::slidingWindow);
  return k;
}

LlamaConfiguration LlamaConfiguration::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  auto r = keys().decode(c);
  if (r.ropeScaling) checkLlamaRopeScaling(c, *r.ropeScaling);
  // Mistral's own default window; a null one turns it off.
  if (r.modelType == "mistral" && !c.contains("sliding_window")) r.slidingWindow = 4096;
  return r;
}

void LlamaConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// An explicit head size need not equal the quotient. Without one, 4096 / 32 gives 128, and the
// test on the heads avoids a division by zero.
int LlamaConfiguration::resolvedHeadDimensions() const {
  if (headDimensions) return *headDimensions;
  return attentionHeads > 0 ? hiddenSize / attentionHeads : 0;
}

DecoderLayout LlamaConfiguration::layout() const {
  const int headDim = resolvedHeadDimensions();
  DecoderLayout layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  // Everything is captured by value, so the factory does not depend on this configuration staying
  // alive.
  layout.rope = [headDim, base = ropeTheta, traditional = ropeTraditional,
                 scaling = effectiveLlamaRopeScaling(ropeScaling),
                 positions = maxPositionEmbeddings] {
    return initializeRope(headDim, base, traditional, scaling, positions);
  };
  // For other model types a decoded "sliding_window" has no effect.
  if (modelType == "mistral") slideEveryBlock(layout, slidingWindow, hiddenLayers);
  return layout;
}

// The factor check looks at the dictionary as decoded, before the filtering that the layout
// applies.
void LlamaConfiguration::checkConstructionLimits() const {
  checkRopeScalingFactor(ropeScaling, std::string(kTypeName));
  layout().check(std::string(kTypeName));
}

LlamaModel::LlamaModel(const LlamaConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(configuration.layout())),
      configuration(configuration) {}

// The rotary tables go first; the base class then handles the output head.
Weights LlamaModel::sanitize(Weights weights) {
  return DenseDecoderModel::sanitize(droppingRotaryInverseFrequencies(std::move(weights)));
}

// Renders a conversation holding a single system message and discards the result. Any standard
// exception counts as a refusal, whatever its cause.
std::shared_ptr<const MessageGenerator> systemProbingMessageGenerator(const Tokenizer& tokenizer) {
  try {
    tokenizer.applyChatTemplate({MessageDictionary{{"role", "system"}, {"content", "test"}}});
  } catch (const std::exception&) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
  return std::make_shared<DefaultMessageGenerator>();
}

std::shared_ptr<const MessageGenerator> LlamaModel::messageGenerator(
    const Tokenizer& tokenizer) const {
  return systemProbingMessageGenerator(tokenizer);
}

std::optional<ToolCallFormat> LlamaModel::toolCallFormat() const {
  if (!configuration.modelType) return std::nullopt;
  auto type = *configuration.modelType;
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (type != "llama") return std::nullopt;
  // Looks at "rope_type" alone, so a "type" of "llama3" does not count here.
  bool llama3Rope = false;
  if (configuration.ropeScaling) {
    auto ropeType = configuration.ropeScaling->find("rope_type");
    llama3Rope = ropeType != configuration.ropeScaling->end() && ropeType->second.stringValue() &&
                 *ropeType->second.stringValue() == "llama3";
  }
  // A vocabulary of 128000 qualifies by itself; one of 127999 needs the rotary type.
  if (configuration.vocabularySize > 127999 || llama3Rope) return ToolCallFormat::llama3;
  return std::nullopt;
}

}  // namespace VantrelLLM
