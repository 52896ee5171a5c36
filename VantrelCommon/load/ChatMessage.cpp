/*
 * Builds chat messages for the four roles and converts roles to and from their text names. Tool
 * data travels in one optional member that holds either an assistant's calls or the id and name of
 * a result. The factories fill the message by position: role, content, images, videos, audios,
 * tool.
 */
#include "VantrelCommon/load/ChatMessage.h"

namespace VantrelCommon::Chat {

Message Message::system(std::string content, std::vector<UserInputImage> images,
                        std::vector<UserInputVideo> videos) {
  return {Role::system, std::move(content), std::move(images), std::move(videos), {}, {}};
}

// Absent both when the tool data holds calls and when a result was given only a name.
std::optional<std::string> Message::Tool::resultID() const {
  if (auto result = std::get_if<Result>(&storage_)) return result->id;
  return std::nullopt;
}

std::optional<std::string> Message::Tool::resultName() const {
  if (auto result = std::get_if<Result>(&storage_)) return result->name;
  return std::nullopt;
}

Message Message::assistant(std::string content, std::vector<UserInputImage> images,
                           std::vector<UserInputVideo> videos,
                           std::optional<std::vector<ToolCall>> toolCalls) {
  std::optional<Tool> tool;
  // An empty list still creates tool data; only an absent one leaves the member unset.
  if (toolCalls) tool = Tool::calls(std::move(*toolCalls));
  return {Role::assistant, std::move(content), std::move(images), std::move(videos), {},
          std::move(tool)};
}

Message Message::user(std::string content, std::vector<UserInputImage> images,
                      std::vector<UserInputVideo> videos, std::vector<UserInputAudio> audios) {
  return {Role::user,        std::move(content), std::move(images),
          std::move(videos), std::move(audios),  {}};
}

Message Message::toolResult(std::string content, std::optional<std::string> id,
                            std::optional<std::string> name) {
  std::optional<Tool> tool;
  // Either an id or a name is enough to keep a result; with neither, the role alone marks the
  // message as a tool's.
  if (id || name) tool = Tool(Tool::Result{std::move(id), std::move(name)});
  return {Role::tool, std::move(content), {}, {}, {}, std::move(tool)};
}

std::string_view rawValue(Message::Role role) {
  switch (role) {
    case Message::Role::user:
      return "user";
    case Message::Role::assistant:
      return "assistant";
    case Message::Role::system:
      return "system";
    case Message::Role::tool:
      return "tool";
  }
  // Reached only by a value outside the enumerators.
  return "user";
}

// Inverts rawValue by trying each role, so the names are spelled in one place. The match is exact:
// "User" gives no role.
std::optional<Message::Role> role(std::string_view text) {
  for (auto r : {Message::Role::user, Message::Role::assistant, Message::Role::system,
                 Message::Role::tool}) {
    if (rawValue(r) == text) return r;
  }
  return std::nullopt;
}

}  // namespace VantrelCommon::Chat
