#include "engine/FreeGeneration.h"

#include <optional>

#include "engine/TextPieces.h"
#include "runtime/Cancellation.h"
#include "service/OrletLLMFailure.h"

namespace engine {

using service::OrletLLMFailure;
using VantrelCommon::GenerateCompletionInfo;
using VantrelCommon::GenerateStopReason;

Outcome consumeFreeGeneration(VantrelCommon::GenerationStream<VantrelCommon::Generation>& stream,
                              std::int64_t promptTokens, std::int64_t maxOutputTokens,
                              const service::OrletLLMBackend::Progress& progress,
                              std::stop_token stop) {
  TextPieces pieces(promptTokens, progress);
  std::optional<GenerateCompletionInfo> completion;
  while (auto event = stream.next(stop)) {
    if (auto chunk = event->chunk()) {
      pieces.append(*chunk);
    } else if (auto info = event->info()) {
      completion = std::move(info);
    }
  }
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
  return Outcome{.text = pieces.take(),
                 .promptTokens = completion->promptTokenCount,
                 .outputTokens = completion->generationTokenCount,
                 .promptSeconds = completion->promptTime,
                 .generateSeconds = completion->generateTime};
}

}  // namespace engine
