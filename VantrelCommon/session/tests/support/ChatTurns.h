#pragma once

// Reading chat turns in the session tests: a turn's text and completion record, and the reply
// a fresh session gives over the same transcript.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/session/ChatSession.h"

namespace test_support {

struct TurnResult {
  std::string text;
  std::optional<VantrelCommon::GenerateCompletionInfo> info;
  std::vector<VantrelCommon::ToolCall> toolCalls;
  std::vector<VantrelCommon::RejectedToolCall> rejected;
};

inline TurnResult readTurn(VantrelCommon::ChatStream<VantrelCommon::Generation> stream) {
  TurnResult result;
  while (auto event = stream.next()) {
    if (auto chunk = event->chunk()) result.text += *chunk;
    if (auto info = event->info()) result.info = info;
    if (auto call = event->toolCall()) result.toolCalls.push_back(*call);
    if (auto rejected = event->rejectedToolCall()) result.rejected.push_back(*rejected);
  }
  return result;
}

inline TurnResult detailsTurn(VantrelCommon::ChatSession& session, const std::string& prompt) {
  return readTurn(session.streamDetails(prompt));
}

// A fresh session over the transcript answers the message.
inline std::string freshReply(const std::shared_ptr<VantrelCommon::ModelContainer>& model,
                              const std::optional<std::string>& instructions,
                              std::vector<VantrelCommon::Chat::Message> transcript,
                              const std::string& prompt,
                              const VantrelCommon::GenerateParameters& parameters) {
  VantrelCommon::ChatSession fresh(model, instructions, std::move(transcript),
                                   {.generateParameters = parameters});
  return fresh.respond(prompt);
}

}  // namespace test_support
