#pragma once

// Message generators turn chat messages, or a whole user input, into the message dictionaries a
// chat template reads. Most models use DefaultMessageGenerator; a model that needs another shape
// supplies its own conformer.

#include <map>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace VantrelCommon {

struct UserInput;
namespace Chat {
struct Message;
}  // namespace Chat

// The order of a message's parts for templates that take structured content.
enum class MessageContentLayout {
  imagesThenVideosThenText,
  imagesThenText,
  textThenImages,
};

// One part of structured content: "type" and, for text parts, "text".
using ContentPart = std::map<std::string, std::string>;

// Implementations are immutable: every method may be called from any thread. A conformer that
// overrides one generate overload keeps the others visible with `using
// MessageGenerator::generate;`.
class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;

  // By prompt form: a text becomes one user message, ready-made dictionaries are returned
  // unchanged, chat messages go through generate(messages).
  virtual std::vector<MessageDictionary> generate(const UserInput& input) const;
  // Every message through generate(message), in order.
  virtual std::vector<MessageDictionary> generate(const std::vector<Chat::Message>& messages) const;
  // "role" and "content", then the message's tool fields.
  virtual MessageDictionary generate(const Chat::Message& message) const;

  // Adds "tool_call_id" and "name" of a tool result, or "tool_calls" of a message that makes
  // calls (one {"type": "function", "function": {"name", "arguments"}, "id"} per call), to
  // dictionary.
  static void addToolMetadata(MessageDictionary& dictionary, const Chat::Message& message);
  // The message's text, video and image parts (with a "[label]" text part before each labelled
  // image) in the layout's order.
  static std::vector<ContentPart> contentParts(const Chat::Message& message,
                                               MessageContentLayout layout);
};

}  // namespace VantrelCommon
