#pragma once

// The guided path of a request with a JSON schema: what a loaded model's vocabulary gives every
// guided request on it, built once per model, and one generation under the schema with the closing
// reserves and biases.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <unordered_set>

#include "VantrelCommon/generate/PrefillParameters.h"
#include "VantrelCommon/load/ModelContext.h"
#include "engine/Outcome.h"
#include "guided-generation/GrammarTokenizer.h"
#include "service/OrletLLMBackend.h"

namespace engine {

// What depends on the vocabulary alone, shared by the guided requests on one loaded model: the
// grammar tokenizer with its compiler (and so the grammars compiled for earlier requests), whose
// stop tokens are the model's end tokens (the configuration's end ids, the tokenizer's end token
// and the extra end tokens), the closing bias over them and the whitespace bias. Immutable; may be
// used from any thread.
struct GuidedModel {
  std::shared_ptr<const GuidedGeneration::GrammarTokenizer> grammarTokenizer;
  mlx::core::array closingBias;     // [V] float32, ClosingTokenBias
  mlx::core::array whitespaceBias;  // [V] float32, WhitespaceTokenBias
  std::unordered_set<std::int64_t> whitespaceTokenIDs;
};

// Throws GrammarError, also for a model without any end token.
std::shared_ptr<const GuidedModel> makeGuidedModel(const VantrelCommon::ModelContext& context);

struct GuidedRequest {
  std::string_view jsonSchema;
  std::int64_t maxOutputTokens = 0;
  std::int64_t promptTokens = 0;
  VantrelCommon::PrefillParameters prefill;
};

// Greedy decoding of the prepared input under the schema, the text pieces reported as on the
// free path (TextPieces); `guidedModel` must have been made from the same context. The outcome's
// guidedSetupSeconds is the time from the call to the start of the loop. Throws OrletLLMFailure
// invalidSchema for a schema the grammar engine refuses or would not enforce, engine for any other
// compile failure and for an answer its schema rejects, outputIncomplete when the budget runs out
// or the model ends before the document does; runtime::CancellationError once the token is stopped;
// the loop's other errors unchanged.
Outcome generateGuided(const VantrelCommon::ModelContext& context, const GuidedModel& guidedModel,
                       const VantrelCommon::LMInput& input, const GuidedRequest& request,
                       const service::OrletLLMBackend::Progress& progress, std::stop_token token);

}  // namespace engine
