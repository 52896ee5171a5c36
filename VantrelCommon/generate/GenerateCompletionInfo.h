#pragma once

// How a generation ended and what it cost: the stop reason, the completion record that closes
// every stream, and the callback's answer of the callback forms.

#include <cstdint>
#include <optional>
#include <string>

#include "VantrelCommon/generate/iterators/SpeculativeDecodingTelemetry.h"

namespace VantrelCommon {

enum class GenerateStopReason {
  stop,       // an end or unknown token, or the token-stream decoder ended the output
  length,     // the iterator reached its maxTokens limit
  cancelled,  // cancelled, the consumer went away, the callback stopped, or the tokens ran out
};

// The per-token callback's answer.
enum class GenerateDisposition { more, stop };

struct GenerateCompletionInfo {
  std::int64_t promptTokenCount = 0;
  std::int64_t cachedPromptTokenCount = 0;  // served from a reused cache
  std::int64_t generationTokenCount = 0;
  double promptTime = 0;    // seconds: prefill plus the delay to the first token
  double generateTime = 0;  // seconds: first token to the end of the loop
  GenerateStopReason stopReason = GenerateStopReason::stop;
  std::optional<int> proposedDraftTokens;
  std::optional<int> acceptedDraftTokens;
  std::optional<std::string> passthroughReason;
  std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry;
  int rejectedToolCallCount = 0;
  int recoveredToolCallCount = 0;

  std::int64_t totalPromptTokenCount() const { return promptTokenCount + cachedPromptTokenCount; }
  // cached / total; 0 when the total is 0 or less.
  double cacheEfficiency() const;
  // Rates as the floating-point quotient (infinite or NaN for a zero time). The cached tokens
  // are not counted in the prompt rate.
  double promptTokensPerSecond() const {
    return static_cast<double>(promptTokenCount) / promptTime;
  }
  double tokensPerSecond() const {
    return static_cast<double>(generationTokenCount) / generateTime;
  }

  // "Prompt:     <n> tokens, <rate> tokens/s, <time>s", a line feed, "Generation: <g> tokens,
  // <rate> tokens/s, <time>s", and only with cached tokens a third line "Cache:      <c>/<n + c>
  // prompt tokens reused, <efficiency>% efficiency". Numbers as summaryNumber writes them;
  // the efficiency is a whole percent.
  std::string summary() const;

  bool operator==(const GenerateCompletionInfo&) const = default;
};

// The number format of the summaries, the same in every locale: at most three fraction digits,
// rounded to nearest, trailing zeros and a trailing point dropped, no grouping ("1234.5", "0.25",
// "3"); "inf", "-inf" and "nan" for the values that are not finite.
std::string summaryNumber(double value);

}  // namespace VantrelCommon
