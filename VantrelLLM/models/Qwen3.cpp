/*
 * Builds the "qwen3" model from configuration text, choosing between the plain decoder and the
 * reranker. makeQwen3OrRerankerModel() drives the sequence: it decodes the architecture list,
 * decodes the full record, runs both groups of checks, and then constructs one model. The
 * constructor asks the record for its layout, which carries the head size, the query and key norms
 * and the rotary factory.
 */
#include "VantrelLLM/models/Qwen3.h"

#include <algorithm>

#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/WindowConfigurationKeys.h"
#include "VantrelLLM/models/JinaReranker.h"

namespace VantrelLLM {

namespace {

// Holds just the key that picks the model class. An absent key gives an empty list, so the later
// search finds nothing and the plain model is built.
struct ArchitectureConfiguration {
  std::vector<std::string> architectures;  // "architectures"

  static ArchitectureConfiguration decode(const json::Decoder& decoder) {
    return {decoder.container().optionalOr<std::vector<std::string>>("architectures", {})};
  }
  static constexpr std::string_view kTypeName = "ArchitectureConfiguration";
};

}  // namespace

const ConfigurationKeys<Qwen3Configuration>& Qwen3Configuration::keys() {
  using C = Qwen3Configuration;
  // Built on the first call and shared afterwards. The head size is a required key that layout()
  // uses as given, so it need not equal hidden size over heads: 1024 features, 16 heads and a
  // head_dim of 128 give 128, not 64.
  static const auto k =
      withWindowKeys(ConfigurationKeys<C>()
                         .with(llamaSizeKeys<C>)
                         .with(llamaNormAndVocabularyKeys<C>)
                         .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                         .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                         .required(llamaKeys::headDim, &C::headDim)
                         .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                         .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                         .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings));
  return k;
}

Qwen3Configuration Qwen3Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Qwen3Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

void Qwen3Configuration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "Qwen3Configuration.rope_scaling");
}

DecoderLayout Qwen3Configuration::layout() const {
  DecoderLayout layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkNorm = true;
  layout.rope = [dims = headDim, base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    // The fixed false is the traditional flag; this record has no key for it.
    return initializeRope(dims, base, false, scaling, positions);
  };
  applyWindowKeys(layout, *this);
  return layout;
}

void Qwen3Configuration::checkConstructionLimits() const {
  checkRopeScalingFactor(ropeScaling, std::string(kTypeName));
  layout().check(std::string(kTypeName));
}

Qwen3Model::Qwen3Model(const Qwen3Configuration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<Qwen3ModelInner>(configuration)),
      configuration(configuration) {}

std::optional<ReasoningConfig> Qwen3Model::reasoningConfig() const {
  return QwenReasoningProtocol::qwen3();
}

std::shared_ptr<LanguageModel> makeQwen3OrRerankerModel(const std::string& configuration) {
  const auto architectures =
      json::decode<ArchitectureConfiguration>(configuration, {.allowJSON5 = true}).architectures;
  const auto record = json::decode<Qwen3Configuration>(configuration, {.allowJSON5 = true});
  // Both checks run before the class is chosen, so the reranker and the plain model are held to
  // the same rules and a failure leaves nothing constructed.
  record.validateModelConfiguration();
  record.checkConstructionLimits();
  // Matches a whole entry at any position in the list; a longer name that merely contains this
  // text does not count.
  if (std::find(architectures.begin(), architectures.end(), "JinaForRanking") !=
      architectures.end()) {
    return std::make_shared<JinaRerankerModel>(record);
  }
  return std::make_shared<Qwen3Model>(record);
}

}  // namespace VantrelLLM
