/*
 * Follows a chat from its messages to the input a processor receives. Generators turn messages
 * into template dictionaries or content parts, while UserInput keeps a gathered list of media in
 * step with its prompt. Image labels that contain special tokens are cleared with the help of a
 * tokenizer, and the wrapping processor joins these steps before it calls the processor inside it.
 * A byte-level fake tokenizer and a recording processor stand at the two ends, so no model files
 * are needed.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/load/UserInputError.h"
#include "VantrelCommon/load/UserInputProcessors.h"

using namespace VantrelCommon;
using Chat::Message;
using Dict = nlohmann::ordered_json;

namespace {

const DefaultMessageGenerator kDefault;
const NoSystemMessageGenerator kNoSystem;

TEST(ChatMessageTest, ConstructionAndRoles) {
  auto tool = Message::toolResult("42", std::nullopt, std::nullopt);
  EXPECT_EQ(tool.role, Message::Role::tool);
  // The tool member is empty because neither an id nor a name was given.
  EXPECT_FALSE(tool.tool);
  EXPECT_EQ(Chat::role("assistant"), Message::Role::assistant);
  // Role names match by exact case, and an unknown name gives no role instead of a default.
  EXPECT_EQ(Chat::role("Assistant"), std::nullopt);
  EXPECT_EQ(Chat::role("developer"), std::nullopt);
  EXPECT_EQ(Chat::rawValue(Message::Role::system), "system");
}

// Dict is an ordered JSON type whose comparison also looks at key order. The expected values
// therefore fix the sequence as well: role, content, then tool_call_id before name.
TEST(MessageGeneratorTest, MessageDictionaries) {
  struct Case {
    const char* what;
    Message message;
    Dict expected;
  };
  // Absent and empty differ: an assistant message without a call list has no "tool_calls" key,
  // while an empty list gives an empty array. A call without an id likewise has no "id" key.
  // Arguments come out sorted by name, so "tags" precedes "units" although the call lists them the
  // other way round.
  const Case cases[] = {
      {"user", Message::user("hi"), {{"role", "user"}, {"content", "hi"}}},
      {"system", Message::system("be brief"), {{"role", "system"}, {"content", "be brief"}}},
      {"tool without id or name", Message::toolResult("42"), {{"role", "tool"}, {"content", "42"}}},
      {"tool result with a name only",
       Message::toolResult("42", std::nullopt, "calc"),
       {{"role", "tool"}, {"content", "42"}, {"name", "calc"}}},
      {"tool result with id and name",
       Message::toolResult("42", "call_1", "calc"),
       {{"role", "tool"}, {"content", "42"}, {"tool_call_id", "call_1"}, {"name", "calc"}}},
      {"assistant with an empty list of calls",
       Message::assistant("", {}, {}, std::vector<ToolCall>{}),
       {{"role", "assistant"}, {"content", ""}, {"tool_calls", Dict::array()}}},
      {"assistant without calls",
       Message::assistant("ok"),
       {{"role", "assistant"}, {"content", "ok"}}},
      {"assistant with calls",
       Message::assistant(
           "", {}, {},
           std::vector<ToolCall>{{{"get_weather",
                                   {{"city", JSONValue::string("Paris")},
                                    {"days", JSONValue::integer(2)},
                                    {"units", JSONValue::null()},
                                    {"tags", JSONValue::array({JSONValue::boolean(true),
                                                               JSONValue::floating(1.5)})}}},
                                  "call_1"},
                                 {{"now", {}}, std::nullopt}}),
       {{"role", "assistant"},
        {"content", ""},
        {"tool_calls",
         {{{"type", "function"},
           {"function",
            {{"name", "get_weather"},
             {"arguments",
              {{"city", "Paris"}, {"days", 2}, {"tags", {true, 1.5}}, {"units", nullptr}}}}},
           {"id", "call_1"}},
          {{"type", "function"},
           {"function", {{"name", "now"}, {"arguments", Dict::object()}}}}}}}},
      // Media never reach the dictionary.
      {"user with an image",
       Message::user("look", {UserInputImage::url("/a.png", "a")}),
       {{"role", "user"}, {"content", "look"}}},
  };
  for (const auto& c : cases) {
    // The case's text is printed on failure, since the line number is the same for the whole
    // table.
    EXPECT_EQ(kDefault.generate(c.message), c.expected) << c.what;
  }
}

TEST(MessageGeneratorTest, ListsAndUserInputs) {
  std::vector<Message> chat{Message::system("sys"), Message::user("u"), Message::assistant("a")};
  EXPECT_EQ(kDefault.generate(chat).size(), 3u);
  // Only the list form drops system messages: three messages become two, and the user message
  // moves to the front.
  auto withoutSystem = kNoSystem.generate(chat);
  ASSERT_EQ(withoutSystem.size(), 2u);
  EXPECT_EQ(withoutSystem[0]["role"], "user");
  // One message through the no-system generator keeps its role.
  EXPECT_EQ(kNoSystem.generate(Message::system("sys"))["role"], "system");

  // A chat prompt goes through the generator's list form.
  EXPECT_EQ(kNoSystem.generate(UserInput::fromChat(chat)).size(), 2u);
  // A text prompt is one user message.
  UserInput text(UserInput::Prompt::text("plain"), {}, {}, {}, {});
  EXPECT_EQ(kDefault.generate(text),
            (std::vector<MessageDictionary>{Dict{{"role", "user"}, {"content", "plain"}}}));
  // Ready-made dictionaries come back unchanged, system ones too.
  std::vector<MessageDictionary> ready{Dict{{"role", "system"}, {"content", "s"}, {"x", 1}}};
  // The no-system generator is used on purpose: it would drop a system message from a chat, yet it
  // leaves this dictionary and its extra "x" key alone.
  EXPECT_EQ(kNoSystem.generate(UserInput::fromMessages(ready)), ready);
}

// A label becomes a text part in square brackets directly before its image. Of the three images
// only the first gets one: "cat" gives "[cat]", "a|b" is refused, and the last image has no label.
// All three image parts remain.
TEST(MessageGeneratorTest, ContentParts) {
  auto message =
      Message::user("text",
                    {UserInputImage::url("/a.png", "cat"), UserInputImage::url("/b.png", "a|b"),
                     UserInputImage::url("/c.png")},
                    {UserInputVideo::url("/v.mp4")});
  using P = std::vector<ContentPart>;
  const ContentPart text{{"type", "text"}, {"text", "text"}};
  const ContentPart image{{"type", "image"}};
  const ContentPart label{{"type", "text"}, {"text", "[cat]"}};
  const ContentPart video{{"type", "video"}};
  // The label with a vertical bar gets no label part (a warning instead).
  EXPECT_EQ(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenVideosThenText),
            (P{label, image, image, image, video, text}));
  // The layout also decides whether videos appear: the message holds one, and the layouts that
  // name only images and text leave it out.
  EXPECT_EQ(MessageGenerator::contentParts(message, MessageContentLayout::imagesThenText),
            (P{label, image, image, image, text}));
  EXPECT_EQ(MessageGenerator::contentParts(message, MessageContentLayout::textThenImages),
            (P{text, label, image, image, image}));
}

TEST(UserInputTest, PromptsAndGatheredMedia) {
  auto image = UserInputImage::url("/a.png");
  // A plain string becomes a chat of one user message, not a text prompt, and the image given
  // beside it ends up in the gathered list.
  UserInput input("hello", {image});
  ASSERT_NE(input.prompt().asChat(), nullptr);
  EXPECT_EQ(input.prompt().asChat()->size(), 1u);
  EXPECT_EQ(input.prompt().asChat()->front().role, Message::Role::user);
  EXPECT_EQ(input.images.size(), 1u);

  // A chat prompt with image-less messages ignores the images given beside it.
  UserInput chat(UserInput::Prompt::chat({Message::user("u")}), {image}, {}, {}, {});
  EXPECT_TRUE(chat.images.empty());
  // Assigning a messages prompt keeps the gathered media.
  input.setPrompt(UserInput::Prompt::messages({Dict{{"role", "user"}, {"content", "x"}}}));
  EXPECT_EQ(input.images.size(), 1u);
  input.setPrompt(
      UserInput::Prompt::chat({Message::user("a", {image, image}), Message::user("b")}));
  // A chat prompt replaces the gathered list instead of adding to it: two images from the first
  // message and none from the second make 2, not 3 with the earlier one.
  EXPECT_EQ(input.images.size(), 2u);
  // Editing the prompt in place gathers again too; otherwise the two images of the replaced chat
  // would remain.
  input.modifyPrompt([](UserInput::Prompt& prompt) {
    prompt = UserInput::Prompt::chat({Message::user("only text")});
  });
  EXPECT_TRUE(input.images.empty());

  // The description joins the message texts with line breaks and leaves out the roles.
  EXPECT_EQ(UserInput::Prompt::chat({Message::user("a"), Message::assistant("b")}).description(),
            "a\nb");
}

// The sampling setting holds a frame count or a frame rate, not both at once, or nothing.
TEST(UserInputTest, VideoSampling) {
  auto fps = UserInput::VideoProcessing::withTargetFramesPerSecond(2.0);
  // Clearing the frame count leaves a frame rate untouched, because no frame count is set at this
  // point.
  fps.setTargetFrames(std::nullopt);
  EXPECT_EQ(fps.targetFramesPerSecond(), 2.0);
  // Setting a frame count replaces the rate, so the following clear leaves no sampling at all and
  // does not bring back 2.0.
  fps.setTargetFrames(8);
  EXPECT_EQ(fps.targetFrames(), 8);
  EXPECT_EQ(fps.targetFramesPerSecond(), std::nullopt);
  fps.setTargetFrames(std::nullopt);
  EXPECT_FALSE(fps.sampling);
  EXPECT_EQ(UserInput::VideoProcessing{}, UserInput::VideoProcessing{});
  EXPECT_EQ(UserInput::VideoProcessing::withTargetFrames(3),
            UserInput::VideoProcessing::withTargetFrames(3));
  // The same number 3 in different kinds of sampling must not compare equal.
  EXPECT_NE(UserInput::VideoProcessing::withTargetFrames(3),
            UserInput::VideoProcessing::withTargetFramesPerSecond(3));
  UserInput::AudioProcessing audio;
  EXPECT_EQ(audio.sampleRate, 48000.0);
  EXPECT_EQ(audio.channels, 1);
}

// Special tokens "<|image|>" (id 300) and "<s>" (id 301) and a special id without text (302,
// "<|x|>"); every other byte is its own id.
class FakeTokenizer : public Tokenizer {
 public:
  // Tries the special tokens at each position before falling back to one byte. None of them is a
  // prefix of another, so their order does not matter. "a<s>" gives 97 and 301.
  std::vector<std::int64_t> encode(std::string_view text, bool) const override {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < text.size();) {
      bool matched = false;
      for (const auto& [token, id] : specials()) {
        if (text.substr(i).starts_with(token)) {
          ids.push_back(id);
          i += token.size();
          matched = true;
          break;
        }
      }
      // The cast keeps bytes from 128 up positive; a signed char would turn them into negative
      // ids. As bytes end at 255, they cannot collide with the special ids from 300.
      if (!matched) ids.push_back(static_cast<unsigned char>(text[i++]));
    }
    return ids;
  }
  std::string decode(std::span<const std::int64_t> ids, bool skip) const override {
    std::string out;
    for (auto id : ids) {
      // Ids below 256 are bytes. With skip set, the others vanish from the text, so decoding with
      // and without it gives different results for special tokens.
      if (id < 256) {
        out += static_cast<char>(id);
      } else if (!skip) {
        out += id == 300 ? "<|image|>" : id == 301 ? "<s>" : "<|x|>";
      }
    }
    return out;
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return {}; }
  // Id 302 has no text here on purpose; it drives the "token 302" fallback in the names test.
  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    if (id == 300) return "<|image|>";
    if (id == 301) return "<s>";
    return std::nullopt;
  }
  std::optional<std::string> bosToken() const override { return {}; }
  std::optional<std::string> eosToken() const override { return {}; }
  std::optional<std::string> unknownToken() const override { return {}; }
  std::vector<std::int64_t> applyChatTemplate(const std::vector<MessageDictionary>&,
                                              const std::optional<std::vector<ToolSpec>>&,
                                              const std::optional<Dict>&) const override {
    return {};
  }

 private:
  static const std::vector<std::pair<std::string, std::int64_t>>& specials() {
    static const std::vector<std::pair<std::string, std::int64_t>> s{
        {"<|image|>", 300}, {"<s>", 301}, {"<|x|>", 302}};
    return s;
  }
};

TEST(SpecialTokenLabelsTest, NamesAndClearedLabels) {
  FakeTokenizer tokenizer;
  EXPECT_EQ(specialTokenNames(tokenizer, "plain"), std::nullopt);
  // Names come in order of first appearance and without repeats: <s> occurs twice and is listed
  // once. The last token cannot be turned into text, so its id stands in for the name.
  EXPECT_EQ(specialTokenNames(tokenizer, "a<s>b<|image|><s><|x|>"),
            (std::vector<std::string>{"<s>", "<|image|>", "token 302"}));

  auto input = UserInput::fromChat({Message::user(
      "look", {UserInputImage::url("/a.png", "cat"), UserInputImage::url("/b.png", "<s>")})});
  auto cleared = input.removingSpecialTokenLabels(tokenizer);
  // The images are held twice, in the message and in the gathered list. Both are checked, since a
  // label cleared in only one of them would still reach code that reads the other.
  const auto& images = cleared.prompt().asChat()->front().images;
  EXPECT_EQ(images[0].label, "cat");
  EXPECT_EQ(images[1].label, std::nullopt) << "the label goes, the image stays";
  ASSERT_EQ(cleared.images.size(), 2u);
  EXPECT_EQ(cleared.images[1].label, std::nullopt);

  // Only chat prompts are examined.
  auto messages = UserInput::fromMessages({}, {UserInputImage::url("/b.png", "<s>")});
  EXPECT_EQ(messages.removingSpecialTokenLabels(tokenizer).images[0].label, "<s>");
}

// Records the input it is handed.
class RecordingProcessor : public UserInputProcessor {
 public:
  LMInput prepare(UserInput input) const override {
    // A prompt that is not in dictionary form is recorded as an empty list, so a wrapper that
    // passed the chat on unconverted would fail the comparison below.
    last = input.prompt().asMessages() ? *input.prompt().asMessages()
                                       : std::vector<MessageDictionary>{};
    lastImages = input.images;
    // Three fixed tokens, whatever the input, let the test see that the wrapper returns the inner
    // processor's result.
    return LMInput(mx::array({1, 2, 3}));
  }
  // Mutable because prepare is const; each call overwrites what the previous one recorded.
  mutable std::vector<MessageDictionary> last;
  mutable std::vector<UserInputImage> lastImages;
};

TEST(UserInputProcessorsTest, TheGeneratorsDictionariesReachTheWrappedProcessor) {
  auto recording = std::make_shared<RecordingProcessor>();
  // The recorded dictionaries hold the user message alone, which shows that the wrapper used the
  // generator it was given.
  MessageGeneratorUserInputProcessor wrapper(recording,
                                             std::make_shared<NoSystemMessageGenerator>());
  auto chat = UserInput::fromChat({Message::system("s"), Message::user("u")});
  EXPECT_EQ(wrapper.prepare(chat).text.tokens.size(), 3u);
  EXPECT_EQ(recording->last,
            (std::vector<MessageDictionary>{Dict{{"role", "user"}, {"content", "u"}}}));

  // The images must travel beside the dictionaries, which contain only role and content; the
  // checks below index the recorded image list.
  auto labelled = UserInput::fromChat({Message::user("u", {UserInputImage::url("/a", "<s>")})});
  wrapper.prepare(labelled);
  EXPECT_EQ(recording->lastImages[0].label, "<s>") << "no tokenizer, no label check";
  MessageGeneratorUserInputProcessor checking(
      recording, std::make_shared<DefaultMessageGenerator>(), std::make_shared<FakeTokenizer>());
  // The same input with a tokenizer: "<s>" encodes to the special id 301, so the label is gone
  // before the inner processor sees the image.
  checking.prepare(labelled);
  EXPECT_EQ(recording->lastImages[0].label, std::nullopt);

  // Written as try and catch because the message text is checked as well as the type; FAIL covers
  // the case where nothing is thrown.
  try {
    StandInUserInputProcessor().prepare(UserInput(""));
    FAIL();
  } catch (const UserInputError& e) {
    EXPECT_STREQ(e.what(), "This functionality is not implemented.");
  }
}

TEST(ModelConfigurationTest, MessageGeneratorsCompareByType) {
  auto a = ModelConfiguration::fromId("org/m");
  auto b = a;
  a.messageGenerator = std::make_shared<DefaultMessageGenerator>();
  // A configuration with a generator differs from one without.
  EXPECT_NE(a, b);
  b.messageGenerator = std::make_shared<DefaultMessageGenerator>();
  // The two pointers refer to separate objects, so equality here rests on the generator's type and
  // not on its address.
  EXPECT_EQ(a, b);
  b.messageGenerator = std::make_shared<NoSystemMessageGenerator>();
  EXPECT_NE(a, b);
  // The resolved configuration carries the same generator.
  EXPECT_EQ(a.resolved("/m", "/t").messageGenerator, a.messageGenerator);
}

}  // namespace
