/*
 * Builds a request from a text, message dictionaries or a chat, and keeps its media lists in step
 * with the prompt. A chat owns its media, so each change made through setPrompt gathers the lists
 * anew from the messages, while other prompts leave them alone. Image labels that the tokenizer
 * would read as special tokens are dropped from a copy of the chat, which then goes through the
 * same path.
 */
#include "VantrelCommon/load/UserInput.h"

#include <set>

#include "logging/Logger.h"

namespace VantrelCommon {

namespace {

const logging::Logger& messageContentLog() {
  static const logging::Logger log("Vantrel", "MessageContent");
  return log;
}

}  // namespace

std::string UserInput::Prompt::description() const {
  std::string out;
  auto append = [&](const std::string& piece) {
    if (!out.empty()) out += "\n";
    out += piece;
  };
  if (auto text = asText()) return *text;
  if (auto messages = asMessages()) {
    for (const auto& m : *messages) append(m.dump());
  } else {
    // With the other two cases ruled out the variant holds a chat, so the pointer needs no test.
    for (const auto& m : *asChat()) append(m.content);
  }
  return out;
}

namespace {

// The payload of one sampling case, and setting it: a value sets the case, none clears the
// sampling only when it holds that case.
template <class Case, class Value>
std::optional<Value> sampled(const std::optional<UserInput::VideoProcessing::SamplingMethod>& s,
                             Value Case::*field) {
  if (s) {
    if (auto c = std::get_if<Case>(&*s)) return c->*field;
  }
  return std::nullopt;
}

// With a rate of 2.0 set, clearing the frame count changes nothing, but setting it to 8 replaces
// the rate, as only one case can be held.
template <class Case, class Value>
void setSampled(std::optional<UserInput::VideoProcessing::SamplingMethod>& s,
                std::optional<Value> value, Value Case::*field) {
  if (value) {
    Case c{};
    c.*field = *value;
    s = c;
  } else if (sampled(s, field)) {
    s.reset();
  }
}

}  // namespace

std::optional<int> UserInput::VideoProcessing::targetFrames() const {
  return sampled(sampling, &TargetFrames::count);
}

void UserInput::VideoProcessing::setTargetFrames(std::optional<int> count) {
  setSampled(sampling, count, &TargetFrames::count);
}

std::optional<double> UserInput::VideoProcessing::targetFramesPerSecond() const {
  return sampled(sampling, &FramesPerSecond::rate);
}

void UserInput::VideoProcessing::setTargetFramesPerSecond(std::optional<double> rate) {
  setSampled(sampling, rate, &FramesPerSecond::rate);
}

// The media lists are copied into the members first and only then moved into the chat message.
// This relies on prompt_ being declared after them in the class, since members are initialized in
// declaration order.
UserInput::UserInput(std::string prompt, std::vector<Image> images, std::vector<Video> videos,
                     std::vector<Audio> audios, std::optional<std::vector<ToolSpec>> tools,
                     std::optional<nlohmann::ordered_json> additionalContext)
    : images(images),
      videos(videos),
      audios(audios),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      prompt_(Prompt::chat({Chat::Message::user(std::move(prompt), std::move(images),
                                                std::move(videos), std::move(audios))})) {}

UserInput::UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos,
                     std::vector<Audio> audios, Processing processing,
                     std::optional<std::vector<ToolSpec>> tools,
                     std::optional<nlohmann::ordered_json> additionalContext)
    : images(std::move(images)),
      videos(std::move(videos)),
      audios(std::move(audios)),
      tools(std::move(tools)),
      additionalContext(std::move(additionalContext)),
      processing(std::move(processing)),
      prompt_(std::move(prompt)) {
  gatherMedia();
}

UserInput UserInput::fromMessages(std::vector<MessageDictionary> messages,
                                  std::vector<Image> images, std::vector<Video> videos,
                                  std::vector<Audio> audios,
                                  std::optional<std::vector<ToolSpec>> tools,
                                  std::optional<nlohmann::ordered_json> additionalContext) {
  return UserInput(Prompt::messages(std::move(messages)), std::move(images), std::move(videos),
                   std::move(audios), {}, std::move(tools), std::move(additionalContext));
}

UserInput UserInput::fromChat(std::vector<Chat::Message> chat, Processing processing,
                              std::optional<std::vector<ToolSpec>> tools,
                              std::optional<nlohmann::ordered_json> additionalContext) {
  // The empty lists are filled from the messages by the constructor.
  return UserInput(Prompt::chat(std::move(chat)), {}, {}, {}, std::move(processing),
                   std::move(tools), std::move(additionalContext));
}

void UserInput::setPrompt(Prompt prompt) {
  prompt_ = std::move(prompt);
  gatherMedia();
}

void UserInput::gatherMedia() {
  const auto* chat = prompt_.asChat();
  // Text and dictionary prompts carry no media that could be gathered here, so the caller's lists
  // must survive.
  if (!chat) return;
  images.clear();
  videos.clear();
  audios.clear();
  for (const auto& m : *chat) images.insert(images.end(), m.images.begin(), m.images.end());
  for (const auto& m : *chat) videos.insert(videos.end(), m.videos.begin(), m.videos.end());
  for (const auto& m : *chat) audios.insert(audios.end(), m.audios.begin(), m.audios.end());
}

std::optional<std::vector<std::string>> specialTokenNames(const Tokenizer& tokenizer,
                                                          const std::string& imageLabel) {
  const auto ids = tokenizer.encode("[" + imageLabel + "]", false);
  // The two decodings differ only in the flag, so equal texts mean that no special token was read
  // and the search by token can be skipped.
  if (tokenizer.decode(ids, false) == tokenizer.decode(ids, true)) return std::nullopt;
  std::vector<std::string> names;
  std::set<std::int64_t> counted;
  for (auto id : ids) {
    const std::int64_t single[] = {id};
    if (tokenizer.decode(single, false) == tokenizer.decode(single, true)) continue;
    // A token that occurs again is named only once, at its first place.
    if (!counted.insert(id).second) continue;
    names.push_back(tokenizer.convertIdToToken(id).value_or("token " + std::to_string(id)));
  }
  // The list can be empty when the whole text decodes differently but no single token does;
  // callers must not take that for none.
  return names;
}

UserInput UserInput::removingSpecialTokenLabels(const Tokenizer& tokenizer) const {
  const auto* chat = prompt_.asChat();
  if (!chat) return *this;
  auto messages = *chat;
  for (auto& message : messages) {
    for (auto& image : message.images) {
      if (!image.label) continue;
      auto names = specialTokenNames(tokenizer, *image.label);
      if (!names) continue;
      std::string read;
      for (const auto& name : *names) read += (read.empty() ? "" : ", ") + name;
      // The label itself is not logged, only the names of the tokens found in it.
      messageContentLog().error(
          "Leaving an image name out of the prompt, because this model's tokenizer reads it as {}",
          read.empty() ? std::string("a special token") : read);
      image.label.reset();
    }
  }
  UserInput out = *this;
  // Going through setPrompt also rebuilds the images list; otherwise it would still hold the
  // labels cleared in the messages.
  out.setPrompt(Prompt::chat(std::move(messages)));
  return out;
}

}  // namespace VantrelCommon
