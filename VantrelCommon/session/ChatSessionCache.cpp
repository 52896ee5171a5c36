/*
 * Decides whether a generation round counts and, if so, brings the transcript and the main cache's
 * token record up to date together.
 */
#include "VantrelCommon/session/ChatSessionCache.h"

namespace VantrelCommon {

bool ChatTurnOutcome::isAccepted() const {
  return (!text.empty() || !toolCalls.empty()) && rejectedToolCalls.empty() && !wasCancelled &&
         stopReason != GenerateStopReason::cancelled;
}

void ChatSessionConversation::forgetTokens() {
  cachedTokens.clear();
  uncommittedTokens.clear();
}

bool ChatSessionConversation::commit(const ChatTurnOutcome& outcome,
                                     const std::vector<std::int64_t>& generatedTokens,
                                     int processedTokenCount) {
  if (!outcome.isAccepted()) {
    forgetTokens();
    return false;
  }
  // Example: 100 cached, 104 processed and 5 generated tokens give 4 committed; the fifth stays
  // uncommitted.
  const auto cached = static_cast<std::int64_t>(cachedTokens.size());
  const std::int64_t committed = processedTokenCount - cached;
  if (committed < 0 || static_cast<std::int64_t>(generatedTokens.size()) < committed) {
    // A count that does not fit drops the record, yet the round is still accepted and its message
    // appended.
    forgetTokens();
  } else {
    cachedTokens.insert(cachedTokens.end(), generatedTokens.begin(),
                        generatedTokens.begin() + committed);
    uncommittedTokens.assign(generatedTokens.begin() + committed, generatedTokens.end());
  }
  std::optional<std::vector<ToolCall>> calls;
  if (!outcome.toolCalls.empty()) calls = outcome.toolCalls;
  messages.push_back(Chat::Message::assistant(outcome.text, {}, {}, std::move(calls)));
  return true;
}

}  // namespace VantrelCommon
