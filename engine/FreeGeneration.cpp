/*
 * Holds the sampling settings of an unconstrained generation and turns its event stream into an
 * Outcome. consumeFreeGeneration pulls events through nextEvent until none is left, passing text
 * to TextPieces and keeping the completion record. Only then does it judge the ending:
 * cancellation first, then a missing record, then the stop reason. Text is handed out only for a
 * natural stop; the other endings throw and the collected pieces are lost.
 */
#include "engine/FreeGeneration.h"

#include <optional>

#include "engine/OutOfThreads.h"
#include "engine/TextPieces.h"
#include "runtime/Cancellation.h"
#include "runtime/ErrorDescription.h"
#include "service/OrletLLMFailure.h"

namespace engine {

using service::OrletLLMFailure;
using VantrelCommon::GenerateCompletionInfo;
using VantrelCommon::GenerateStopReason;

VantrelCommon::GenerateParameters freeGenerationParameters(int maxTokens,
                                                           VantrelCommon::PrefillParameters prefill,
                                                           std::optional<std::uint64_t> seed) {
  using namespace VantrelCommon;
  // Designated initializers must follow the order in which GenerateParameters declares its
  // members, so a new setting goes at its declared place.
  return GenerateParameters{
      .prefill = std::move(prefill),
      .maxTokens = maxTokens,
      .maxKVSize = std::nullopt,
      .kvCache = std::nullopt,
      .kvBits = std::nullopt,
      .kvGroupSize = 64,
      .quantizedKVStart = 0,
      .kvScheme = std::nullopt,
      .temperature = 0.4f,
      .topP = 1.0f,
      .topK = 0,
      .minP = 0.0f,
      .seed = seed,
      .repetitionPenalty = std::nullopt,
      .repetitionContextSize = 20,
      .presencePenalty = std::nullopt,
      .presenceContextSize = 20,
      .frequencyPenalty = std::nullopt,
      .frequencyContextSize = 20,
      .toolCallPolicy = ToolCallPolicy{.recovery = ToolCallRecoveryPolicy::conservative,
                                       .validation = ToolCallValidationPolicy::permissive}};
}

namespace {

// The stream's next event; a generation that failed in its token loop ends as an engine failure
// that names its error.
std::optional<VantrelCommon::Generation> nextEvent(
    VantrelCommon::GenerationStream<VantrelCommon::Generation>& stream, std::stop_token stop) {
  try {
    return stream.next(stop);
  } catch (...) {
    // Asked first, because the line below would turn a shortage of threads into an ordinary engine
    // failure.
    if (auto failure = outOfThreadsFailure(std::current_exception())) throw *failure;
    throw OrletLLMFailure::engine(runtime::errorDescription(std::current_exception()));
  }
}

}  // namespace

Outcome consumeFreeGeneration(VantrelCommon::GenerationStream<VantrelCommon::Generation>& stream,
                              std::int64_t promptTokens, std::int64_t maxOutputTokens,
                              const service::OrletLLMBackend::Progress& progress,
                              std::stop_token stop) {
  TextPieces pieces(promptTokens, progress);
  std::optional<GenerateCompletionInfo> completion;
  while (auto event = nextEvent(stream, stop)) {
    if (auto chunk = event->chunk()) {
      pieces.append(*chunk);
    } else if (auto info = event->info()) {
      // A later record replaces an earlier one, so the statistics are those of the last.
      completion = std::move(info);
    }
  }
  // Must precede the checks below: a stopped request can end without a record or with a cancelled
  // one, and would then be reported as a failure of the engine or of the generation.
  runtime::checkCancellation(stop);
  if (!completion) throw OrletLLMFailure::engine("generation ended without its statistics");
  switch (completion->stopReason) {
    case GenerateStopReason::length:
      throw OrletLLMFailure::outputIncomplete(maxOutputTokens);
    case GenerateStopReason::cancelled:
      // The loop gave up on its own (its consumer did not go away): the text is cut short, and
      // handing it out as a whole answer would hide that.
      throw OrletLLMFailure::cancelled();
    case GenerateStopReason::stop:
      break;
  }
  // Token counts come from the completion record; the promptTokens argument serves only the
  // progress reports. guidedSetupSeconds is left out, as no grammar was set up.
  return Outcome{.text = pieces.take(),
                 .promptTokens = completion->promptTokenCount,
                 .outputTokens = completion->generationTokenCount,
                 .promptSeconds = completion->promptTime,
                 .generateSeconds = completion->generateTime};
}

}  // namespace engine
