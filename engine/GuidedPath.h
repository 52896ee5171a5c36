#pragma once

// The guided path of a request with a JSON schema: the grammar tokenizer of a loaded model, built
// once per model, and one generation under the schema with the closing reserves and biases.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "VantrelCommon/generate/PrefillParameters.h"
#include "VantrelCommon/load/ModelContext.h"
#include "engine/Outcome.h"
#include "guided-generation/GrammarTokenizer.h"
#include "service/OrletLLMBackend.h"

namespace engine {

// The grammar engine's view of the context's vocabulary; its stop tokens are the model's end
// tokens (the configuration's end ids, the tokenizer's end token and the extra end tokens).
// Throws GrammarError, also for a model without any end token.
std::shared_ptr<const GuidedGeneration::GrammarTokenizer> makeGrammarTokenizer(
    const VantrelCommon::ModelContext& context);

struct GuidedRequest {
  std::string_view jsonSchema;
  std::int64_t maxOutputTokens = 0;
  std::int64_t promptTokens = 0;
  VantrelCommon::PrefillParameters prefill;
};

// Greedy decoding of the prepared input under the schema, the text pieces reported as on the
// free path (TextPieces). Throws OrletLLMFailure invalidSchema for a schema the grammar engine
// refuses or would not enforce, engine for any other compile failure and for an answer its
// schema rejects, outputIncomplete when the budget runs out or the model ends before the
// document does; runtime::CancellationError once the token is stopped; the loop's other errors
// unchanged.
Outcome generateGuided(const VantrelCommon::ModelContext& context,
                       std::shared_ptr<const GuidedGeneration::GrammarTokenizer> grammarTokenizer,
                       const VantrelCommon::LMInput& input, const GuidedRequest& request,
                       const service::OrletLLMBackend::Progress& progress, std::stop_token token);

}  // namespace engine
