#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/Generation.h"
#include "VantrelCommon/generate/GenerationStream.h"
#include "engine/Outcome.h"
#include "service/OrletLLMBackend.h"

namespace engine {

// The service's settings of a free generation: temperature 0.4, top-p 1, no top-k, min-p or
// penalties, KV group size 64 without quantization or bound, the prefill as given, and tool calls
// recovered conservatively and let through unvalidated. The service draws unseeded; a seed makes
// the draws repeatable.
VantrelCommon::GenerateParameters freeGenerationParameters(
    int maxTokens, VantrelCommon::PrefillParameters prefill,
    std::optional<std::uint64_t> seed = std::nullopt);

// Reads a free generation's stream to its end: the text pieces with their progress (TextPieces),
// the last completion record; tool calls and rejected tool calls are dropped. A stop on the token
// ends the stream (the generation is cancelled with it). Throws runtime::CancellationError when
// the token was stopped, and OrletLLMFailure: engine with the error's text for a generation that
// failed, engine "generation ended without its statistics" without a completion record,
// outputIncomplete(maxOutputTokens) for a stop by length, cancelled for a generation that ended
// cancelled although the request was not.
Outcome consumeFreeGeneration(VantrelCommon::GenerationStream<VantrelCommon::Generation>& stream,
                              std::int64_t promptTokens, std::int64_t maxOutputTokens,
                              const service::OrletLLMBackend::Progress& progress,
                              std::stop_token stop);

}  // namespace engine
