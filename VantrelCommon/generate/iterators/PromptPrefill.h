#pragma once

// Prefill, then the first token's logits: the step that the token iterators and the guided loop
// share before their first token.

#include <functional>
#include <optional>
#include <string_view>

#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/generate/PrefillParameters.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

// The caller's first pass over the tokens the preparation left: runs the model over them with
// the storage's caches, counts them in the storage and returns the model's output.
using FirstPass = std::function<LMOutput(const LMInput::Text& remainder)>;

// Runs the prompt through model.prepare with the storage's caches and `state`, and counts the
// positions it processed in the storage. When the preparation leaves tokens (more than the prompt
// is a broken model and aborts), the first pass, if given, runs over them (more than one of them
// evaluated into the caches layer by layer, the prefill's cancellation honoured between layers),
// and the progress callback hears (n, n) for the prompt's n tokens. Returns logits whose last
// position gives the first token (the preparation's own, or the first pass's), or without a first
// pass the tokens left. Throws what the preparation and the pass throw, runtime::CancellationError
// from the pass's layers, and std::invalid_argument when the logits have no position to sample
// from; `caller` names the caller in the messages.
PrepareResult prefillForFirstToken(LanguageModel& model, const LMInput& input,
                                   KVCacheStorage& storage,
                                   const std::optional<LMOutput::State>& state,
                                   const PrefillParameters& prefill, std::string_view caller,
                                   const FirstPass& firstPass = {});

}  // namespace VantrelCommon
