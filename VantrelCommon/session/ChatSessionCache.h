#pragma once

// What a chat session keeps between turns: its caches with the transcript behind them, a
// transcript still to be prefilled, or nothing yet.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/generate/GenerateCompletionInfo.h"
#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/ToolCall.h"

namespace VantrelCommon {

// What one generation round of a turn produced.
struct ChatTurnOutcome {
  std::string text;
  std::vector<ToolCall> toolCalls;
  std::vector<RejectedToolCall> rejectedToolCalls;
  std::optional<GenerateStopReason> stopReason;  // absent until the completion record
  bool wasCancelled = false;

  // Some text or calls, nothing rejected, not cancelled.
  bool isAccepted() const;
};

// The transcript behind a session's caches and the token record of what the main cache holds.
// Both token lists empty: no record, and the next turn's reuse rules rebuild the caches.
struct ChatSessionConversation {
  // Every message so far, without the system message of the instructions.
  std::vector<Chat::Message> messages;
  // The token ids of the positions that the main cache holds, in order.
  std::vector<std::int64_t> cachedTokens;
  // Tokens of the last round that the main cache has not processed.
  std::vector<std::int64_t> uncommittedTokens;

  // Records a finished round: an accepted one appends the generated tokens that the main cache
  // processed (processedTokenCount in all) to cachedTokens, keeps the rest as uncommitted and
  // appends the assistant message; any other empties the token record. True when accepted.
  bool commit(const ChatTurnOutcome& outcome, const std::vector<std::int64_t>& generatedTokens,
              int processedTokenCount);
  void forgetTokens();
};

struct ChatSessionRealizedCache {
  std::shared_ptr<KVCacheStorage> main;
  std::shared_ptr<KVCacheStorage> draft;  // after speculative rounds
  std::optional<LMOutput::State> state;
  // Absent for caches handed in from outside.
  std::optional<ChatSessionConversation> conversation;
};

class ChatSessionCache {
 public:
  static ChatSessionCache empty() { return ChatSessionCache(std::monostate{}); }
  static ChatSessionCache history(std::vector<Chat::Message> messages) {
    return ChatSessionCache(std::move(messages));
  }
  static ChatSessionCache kvcache(ChatSessionRealizedCache cache) {
    return ChatSessionCache(std::move(cache));
  }

  bool isEmpty() const { return std::holds_alternative<std::monostate>(value_); }
  const std::vector<Chat::Message>* history() const {
    return std::get_if<std::vector<Chat::Message>>(&value_);
  }
  const ChatSessionRealizedCache* kvcache() const {
    return std::get_if<ChatSessionRealizedCache>(&value_);
  }

 private:
  using Value = std::variant<std::monostate, std::vector<Chat::Message>, ChatSessionRealizedCache>;
  explicit ChatSessionCache(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace VantrelCommon
