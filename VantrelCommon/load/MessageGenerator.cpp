/*
 * Turns user input into message dictionaries through a chain of overloads: the first brings a
 * prompt to a list of chat messages, the second walks the list, the third builds one dictionary
 * and adds its tool fields. A subclass can replace the list step, as NoSystemMessageGenerator
 * does, and text and chat prompts both pass through it. contentParts stands apart from this chain
 * and lays out a message's text and media as typed parts.
 */
#include "VantrelCommon/load/MessageGenerator.h"

#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/UserInput.h"
#include "logging/Logger.h"

namespace VantrelCommon {

std::vector<MessageDictionary> MessageGenerator::generate(const UserInput& input) const {
  const auto& prompt = input.prompt();
  // Text goes through the list overload as a single user turn, so an override of that overload
  // applies to it too.
  if (auto text = prompt.asText()) return generate(std::vector{Chat::Message::user(*text)});
  if (auto messages = prompt.asMessages()) return *messages;
  // A prompt that is neither text nor ready-made dictionaries must be a chat, as the result is
  // dereferenced directly.
  return generate(*prompt.asChat());
}

std::vector<MessageDictionary> MessageGenerator::generate(
    const std::vector<Chat::Message>& messages) const {
  std::vector<MessageDictionary> out;
  out.reserve(messages.size());
  for (const auto& message : messages) out.push_back(generate(message));
  return out;
}

MessageDictionary MessageGenerator::generate(const Chat::Message& message) const {
  MessageDictionary dictionary = MessageDictionary::object();
  dictionary["role"] = std::string(Chat::rawValue(message.role));
  dictionary["content"] = message.content;
  addToolMetadata(dictionary, message);
  return dictionary;
}

void MessageGenerator::addToolMetadata(MessageDictionary& dictionary,
                                       const Chat::Message& message) {
  if (!message.tool) return;
  // An empty list of calls still writes an empty "tool_calls" array; only a tool result goes on to
  // the id and name below.
  if (auto calls = message.tool->calls()) {
    MessageDictionary list = MessageDictionary::array();
    for (const auto& call : *calls) {
      MessageDictionary entry = MessageDictionary::object();
      entry["type"] = "function";
      entry["function"] = {{"name", call.function.name},
                           {"arguments", JSONValue::anyDictionary(call.function.arguments)}};
      // Without an id the key is left out, not written as null.
      if (call.id) entry["id"] = *call.id;
      list.push_back(std::move(entry));
    }
    dictionary["tool_calls"] = std::move(list);
    return;
  }
  if (auto id = message.tool->resultID()) dictionary["tool_call_id"] = *id;
  if (auto name = message.tool->resultName()) dictionary["name"] = *name;
}

std::vector<ContentPart> MessageGenerator::contentParts(const Chat::Message& message,
                                                        MessageContentLayout layout) {
  static const logging::Logger log("Vantrel", "MessageContent");
  std::vector<ContentPart> imageParts;
  for (const auto& image : message.images) {
    if (image.label) {
      // A marker inside a label could read as part of a placeholder, so the whole label is dropped
      // and logged.
      if (auto marker = image.labelMarkerCharacter()) {
        log.error(
            "Leaving an image name out of the prompt: it holds `{}`, which vision models build "
            "their image placeholders from",
            std::string(1, *marker));
      } else {
        imageParts.push_back(
            {{"type", "text"}, {"text", UserInputImage::promptText(*image.label)}});
      }
    }
    // Outside the label test, so an image keeps its place even when its name is left out; one
    // labelled "A" gives the text "[A]" and then the image.
    imageParts.push_back({{"type", "image"}});
  }
  // Added in each layout, even when the content is empty.
  const ContentPart text{{"type", "text"}, {"text", message.content}};
  std::vector<ContentPart> parts;
  switch (layout) {
    case MessageContentLayout::imagesThenVideosThenText:
      parts = imageParts;
      // One identical part per video; the other two layouts add none for them.
      parts.insert(parts.end(), message.videos.size(), ContentPart{{"type", "video"}});
      parts.push_back(text);
      break;
    case MessageContentLayout::imagesThenText:
      parts = imageParts;
      parts.push_back(text);
      break;
    case MessageContentLayout::textThenImages:
      parts.push_back(text);
      parts.insert(parts.end(), imageParts.begin(), imageParts.end());
      break;
  }
  return parts;
}

}  // namespace VantrelCommon
