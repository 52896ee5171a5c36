#pragma once

#include <cstdint>
#include <string_view>

#include "VantrelCommon/generate/Tokenizer.h"

namespace GuidedGeneration {

// How many tokens of a budget are kept for closing the document.
struct ClosingReserves {
  // The closing bias applies once at most this many tokens of the budget remain.
  std::int64_t completionReserve = 0;
  // The hard closing penalty applies once at most this many remain: a tail never longer than the
  // completion reserve, so the soft phase always comes first.
  std::int64_t hardReserve = 0;
};

struct CompletionReserve {
  // The number of tokens of the shortest document the schema accepts, or `defaultReserve` when the
  // schema is unreadable or has no such document that this estimate can write. Never fails.
  static std::int64_t estimate(std::string_view schemaJSON,
                               const VantrelCommon::Tokenizer& tokenizer,
                               std::int64_t defaultReserve);

  // For a budget of `maxTokens` and an estimate r: the completion reserve min(M, max(M / 4, 3r)),
  // and the hard reserve min(completion reserve, r).
  static ClosingReserves reserves(std::int64_t maxTokens, std::int64_t estimate);
};

}  // namespace GuidedGeneration
