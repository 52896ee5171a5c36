/*
 * Walks the conversation in order, leaves out the system turns and builds the rest through the
 * inherited single-message overload, so tool fields are kept; a conversation of system turns alone
 * gives an empty list.
 */
#include "VantrelCommon/load/DefaultMessageGenerator.h"

#include "VantrelCommon/load/ChatMessage.h"

namespace VantrelCommon {

std::vector<MessageDictionary> NoSystemMessageGenerator::generate(
    const std::vector<Chat::Message>& messages) const {
  std::vector<MessageDictionary> out;
  for (const auto& message : messages) {
    if (message.role != Chat::Message::Role::system) out.push_back(generate(message));
  }
  return out;
}

}  // namespace VantrelCommon
