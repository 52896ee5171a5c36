#pragma once

#include "VantrelCommon/load/MessageGenerator.h"

namespace VantrelCommon {

// Every message as "role" and "content" with its tool fields.
class DefaultMessageGenerator : public MessageGenerator {};

// The same without system messages: they are dropped, their text lost. Ready-made message
// dictionaries pass unchanged.
class NoSystemMessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  std::vector<MessageDictionary> generate(
      const std::vector<Chat::Message>& messages) const override;
};

}  // namespace VantrelCommon
