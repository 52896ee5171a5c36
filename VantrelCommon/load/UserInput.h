#pragma once

// Everything a caller hands to a model for one request before tokenization: the prompt (text,
// ready-made message dictionaries or chat messages), its media, the tools and extra values for
// the chat template, and the media-processing settings.

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/MediaInputs.h"

namespace VantrelCommon {

struct UserInput {
  using Image = UserInputImage;
  using Video = UserInputVideo;
  using VideoFrame = UserInputVideoFrame;
  using Audio = UserInputAudio;
  using AudioFormat = UserInputAudioFormat;
  using AudioProcessing = UserInputAudioProcessing;

  struct Prompt {
    using Messages = std::vector<MessageDictionary>;
    using Chat = std::vector<Chat::Message>;

    static Prompt text(std::string text) { return {std::move(text)}; }
    static Prompt messages(Messages messages) { return {std::move(messages)}; }
    static Prompt chat(Chat messages) { return {std::move(messages)}; }

    const std::string* asText() const { return std::get_if<std::string>(&value); }
    const Messages* asMessages() const { return std::get_if<Messages>(&value); }
    const Chat* asChat() const { return std::get_if<Chat>(&value); }
    // The text; each dictionary's JSON text; or each message's content; joined by "\n".
    std::string description() const;

    std::variant<std::string, Messages, Chat> value;
  };

  struct VideoProcessing {
    struct TargetFrames {
      int count;
      bool operator==(const TargetFrames&) const = default;
    };
    struct FramesPerSecond {
      double rate;
      bool operator==(const FramesPerSecond&) const = default;
    };
    using SamplingMethod = std::variant<TargetFrames, FramesPerSecond>;

    static VideoProcessing withTargetFrames(int count) { return {TargetFrames{count}}; }
    static VideoProcessing withTargetFramesPerSecond(double rate) {
      return {FramesPerSecond{rate}};
    }

    std::optional<int> targetFrames() const;
    // A value sets the sampling; none clears it only when it holds a frame count.
    void setTargetFrames(std::optional<int> count);
    std::optional<double> targetFramesPerSecond() const;
    void setTargetFramesPerSecond(std::optional<double> rate);

    std::optional<SamplingMethod> sampling;
    bool operator==(const VideoProcessing&) const = default;
  };

  struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
  };

  // Settings for a model's own media processing (this folder gives them no meaning) and the
  // decoding settings of audio clips.
  struct Processing {
    std::optional<Size> resize;
    VideoProcessing video;
    AudioProcessing audio;
    std::optional<int> minPixels;
    std::optional<int> maxPixels;
  };

  // A chat of one user message with the text and the media.
  explicit UserInput(std::string prompt, std::vector<Image> images = {},
                     std::vector<Video> videos = {}, std::vector<Audio> audios = {},
                     std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                     std::optional<nlohmann::ordered_json> additionalContext = std::nullopt);
  // The given prompt; a chat prompt's media are gathered from its messages and the lists given
  // here are ignored.
  UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos,
            std::vector<Audio> audios, Processing processing,
            std::optional<std::vector<ToolSpec>> tools = std::nullopt,
            std::optional<nlohmann::ordered_json> additionalContext = std::nullopt);
  static UserInput fromMessages(std::vector<MessageDictionary> messages,
                                std::vector<Image> images = {}, std::vector<Video> videos = {},
                                std::vector<Audio> audios = {},
                                std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                                std::optional<nlohmann::ordered_json> additionalContext = {});
  static UserInput fromChat(std::vector<Chat::Message> chat, Processing processing = {},
                            std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                            std::optional<nlohmann::ordered_json> additionalContext = {});

  const Prompt& prompt() const { return prompt_; }
  // Setting a chat prompt replaces images, videos and audios by the messages' own, in message
  // order; a text or messages prompt leaves them as they are.
  void setPrompt(Prompt prompt);
  template <class F>
  void modifyPrompt(F&& change) {
    change(prompt_);
    gatherMedia();
  }

  // The input with every image label of a chat prompt that the tokenizer reads as special
  // tokens cleared (the image stays), a warning logged for each; other prompts are unchanged.
  UserInput removingSpecialTokenLabels(const Tokenizer& tokenizer) const;

  std::vector<Image> images;
  std::vector<Video> videos;
  std::vector<Audio> audios;
  std::optional<std::vector<ToolSpec>> tools;               // handed to the chat template
  std::optional<nlohmann::ordered_json> additionalContext;  // e.g. "enable_thinking"
  Processing processing;

 private:
  void gatherMedia();
  Prompt prompt_;
};

// The special tokens the tokenizer reads in "[" + label + "]", each once in order of first
// appearance (a token without text as "token " + its id); none when the text holds none.
std::optional<std::vector<std::string>> specialTokenNames(const Tokenizer& tokenizer,
                                                          const std::string& imageLabel);

}  // namespace VantrelCommon
