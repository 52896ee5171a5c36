#pragma once

// The engine's neutral form of one turn of a conversation: who speaks, the text, the media
// attached to it, and the tool calls it makes or the tool result it reports.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelCommon/load/MediaInputs.h"
#include "VantrelCommon/tools/ToolCall.h"

namespace VantrelCommon::Chat {

struct Message {
  enum class Role { user, assistant, system, tool };

  // The tool calls a message makes, or the tool result it reports.
  class Tool {
   public:
    static Tool calls(std::vector<ToolCall> calls) { return Tool(std::move(calls)); }
    static Tool result(std::string id, std::optional<std::string> name = std::nullopt) {
      return Tool(Result{std::move(id), std::move(name)});
    }
    // The calls of the calls form; none for a result.
    const std::vector<ToolCall>* calls() const {
      return std::get_if<std::vector<ToolCall>>(&storage_);
    }
    // The id and name of the result form (each may be absent); none for calls.
    std::optional<std::string> resultID() const;
    std::optional<std::string> resultName() const;
    bool operator==(const Tool&) const = default;

   private:
    struct Result {
      std::optional<std::string> id;
      std::optional<std::string> name;
      bool operator==(const Result&) const = default;
    };
    explicit Tool(std::variant<std::vector<ToolCall>, Result> storage)
        : storage_(std::move(storage)) {}
    friend struct Message;
    std::variant<std::vector<ToolCall>, Result> storage_;
  };

  static Message system(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {});
  // The calls form of the tool calls when a list is given, an empty one too.
  static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                           std::vector<UserInputVideo> videos = {},
                           std::optional<std::vector<ToolCall>> toolCalls = std::nullopt);
  static Message user(std::string content, std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {},
                      std::vector<UserInputAudio> audios = {});
  // A tool result: the tool form only when an id or a name is given.
  static Message toolResult(std::string content, std::optional<std::string> id = std::nullopt,
                            std::optional<std::string> name = std::nullopt);

  Role role = Role::user;
  std::string content;
  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  std::vector<UserInputAudio> audios;
  std::optional<Tool> tool;
};

// "user", "assistant", "system", "tool".
std::string_view rawValue(Message::Role role);
// The role of exactly one of those texts (case-sensitive).
std::optional<Message::Role> role(std::string_view rawValue);

}  // namespace VantrelCommon::Chat
