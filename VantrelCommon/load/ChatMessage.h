#pragma once

// The engine's neutral form of one turn of a conversation: who speaks, the text, the media
// attached to it, and the tool result it reports.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelCommon/load/MediaInputs.h"

namespace VantrelCommon::Chat {

struct Message {
  enum class Role { user, assistant, system, tool };

  // The tool result a message reports.
  class Tool {
   public:
    static Tool result(std::string id, std::optional<std::string> name = std::nullopt) {
      return Tool(std::move(id), std::move(name));
    }
    const std::optional<std::string>& resultID() const { return id_; }
    const std::optional<std::string>& resultName() const { return name_; }
    bool operator==(const Tool&) const = default;

   private:
    Tool(std::optional<std::string> id, std::optional<std::string> name)
        : id_(std::move(id)), name_(std::move(name)) {}
    friend struct Message;
    std::optional<std::string> id_;
    std::optional<std::string> name_;
  };

  static Message system(std::string content, std::vector<UserInputImage> images = {},
                        std::vector<UserInputVideo> videos = {});
  static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                           std::vector<UserInputVideo> videos = {});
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
