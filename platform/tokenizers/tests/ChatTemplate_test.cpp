// Chat templates: where they come from, which one is chosen, what they are given, and how their
// failures reach the caller.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stop_token>

#include "jinja/TemplateError.h"
#include "support/Fixtures.h"

namespace tokenizers {
namespace {

using Json = nlohmann::ordered_json;
using testing::folderOf;
using testing::TempFolder;
using testing::tokenizerNamed;

// Reads the fixture's tokenizer.json whole and unparsed, so a test folder gets the same bytes. A
// file that cannot be opened gives an empty string here, not an error.
std::string wordLevelTokenizerJson() {
  std::ifstream in(folderOf("wordlevel") / "tokenizer.json");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder with the small word-level tokenizer and the given configuration files.
struct Folder {
  TempFolder temp;
  using Files = std::map<std::string, std::string>;
  // Lets a test write its files as a braced list of name and content pairs. They pass through a
  // map, so they are written in name order, and of two entries with one name the first is kept.
  Folder(std::initializer_list<Files::value_type> files) : Folder(Files(files)) {}
  explicit Folder(const Files& files) {
    temp.write("tokenizer.json", wordLevelTokenizerJson());
    for (const auto& [name, content] : files) temp.write(name, content);
  }
  // Reads the folder again on every call, so the Folder must still exist at that moment.
  Tokenizer load(bool strict = true) const { return Tokenizer::fromFolder(temp.path(), strict); }
};

// One user message. The expected strings below rest on it: "default 1" counts its single message
// and "user:Hi" prints its role and content.
const Json kHello = Json::parse(R"([{"role": "user", "content": "Hi"}])");

TEST(ChatTemplateTest, RendersRealTemplatesAndEncodesWithoutAddingSpecialTokens) {
  const Tokenizer& qwen = tokenizerNamed("qwen3");
  // The arguments are the messages, the tools and the extra context. A null for the last two means
  // that none are given. The generation prompt is on by default, hence the opened assistant turn
  // at the end.
  EXPECT_EQ(qwen.renderChatTemplate(kHello, nullptr, nullptr),
            "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
  // Extra context reaches the template as plain variables. This template answers a false
  // enable_thinking with an empty think block after the assistant header.
  EXPECT_EQ(qwen.renderChatTemplate(kHello, nullptr, Json{{"enable_thinking", false}}),
            "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_EQ(qwen.renderChatTemplate(kHello, nullptr, nullptr, {.addGenerationPrompt = false}),
            "<|im_start|>user\nHi<|im_end|>\n");
  const std::string prompt = qwen.renderChatTemplate(kHello, nullptr, nullptr);
  // Applying a template equals rendering it and encoding the text with special tokens off, because
  // the rendered prompt already spells out its own markers.
  EXPECT_EQ(qwen.applyChatTemplate(kHello, nullptr, nullptr), qwen.encode(prompt, false));

  // The template writes the beginning-of-text token itself; encoding must not add a second one.
  const Tokenizer& llama = tokenizerNamed("llama3_1");
  const auto ids = llama.applyChatTemplate(kHello, nullptr, nullptr);
  ASSERT_FALSE(ids.empty());
  // If encoding added the token again, it would stand at both index 0 and index 1, so the second
  // id is checked as well.
  EXPECT_EQ(ids[0], 128000);
  EXPECT_NE(ids[1], 128000);
}

TEST(ChatTemplateTest, RealFoldersWithoutTemplateThrowTheDistinguishableError) {
  for (const char* name : {"llama2", "gptoss"}) {
    SCOPED_TRACE(name);
    const Tokenizer& tokenizer = tokenizerNamed(name);
    EXPECT_FALSE(tokenizer.hasChatTemplate());
    // Caught by hand because the message matters as well as the type. An exception of another type
    // leaves the test body, which gtest reports as a failure.
    try {
      tokenizer.applyChatTemplate(kHello, nullptr, nullptr);
      FAIL() << "no error";
    } catch (const MissingChatTemplateError& e) {
      EXPECT_STREQ(e.what(), "This tokenizer does not have a chat template.");
    }
  }
  for (const char* name : {"qwen3", "llama3", "llama3_1", "gemma3", "deepseek_v3"}) {
    EXPECT_TRUE(tokenizerNamed(name).hasChatTemplate()) << name;
  }
}

TEST(ChatTemplateTest, TemplateFilesOverrideTheConfiguration) {
  // The configuration also carries bos_token. It stays in force when the template comes from
  // another file, which is why the jinja row renders "jinja <s>".
  const std::string config = R"({"chat_template": "config", "bos_token": "<s>"})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* rendered;
  };
  // The first three rows add one source at a time, which shows the precedence: chat_template.jinja
  // beats chat_template.json, which beats tokenizer_config.json. The last row shows that the jinja
  // file needs no configuration beside it.
  const Case cases[] = {
      {"configuration only", {{"tokenizer_config.json", config}}, "config"},
      {"json file",
       {{"tokenizer_config.json", config}, {"chat_template.json", R"({"chat_template": "json"})"}},
       "json"},
      {"jinja file",
       {{"tokenizer_config.json", config},
        {"chat_template.json", R"({"chat_template": "json"})"},
        {"chat_template.jinja", "jinja {{ bos_token }}"}},
       "jinja <s>"},
      {"jinja file without configuration", {{"chat_template.jinja", "only"}}, "only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row keeps a file of an earlier row from overriding the template
    // under test.
    Folder folder(c.files);
    EXPECT_EQ(folder.load().renderChatTemplate(kHello, nullptr, nullptr), c.rendered);
  }
}

TEST(ChatTemplateTest, NamedTemplatesChooseToolUseWhenToolsAreGiven) {
  Folder folder({{"tokenizer_config.json", R"({"chat_template": [
      {"name": "default", "template": "default {{ messages | length }}"},
      {"name": "tool_use", "template": "tools {{ tools | length }}"},
      {"name": "rag", "template": "rag"}]})"}});
  const Tokenizer tokenizer = folder.load();
  const Json tools = Json::parse(R"([{"type": "function", "function": {"name": "f"}}])");
  // Without tools the template called "default" is chosen, and with one tool "tool_use" is,
  // printing "tools 1".
  EXPECT_EQ(tokenizer.renderChatTemplate(kHello, nullptr, nullptr), "default 1");
  EXPECT_EQ(tokenizer.renderChatTemplate(kHello, tools, nullptr), "tools 1");
  // A template asked for by name wins over the choice made from the tools.
  EXPECT_EQ(tokenizer.renderChatTemplate(kHello, tools, nullptr, {.templateName = "rag"}), "rag");
  // An unknown name is an error and does not fall back to "default".
  EXPECT_THROW(tokenizer.renderChatTemplate(kHello, nullptr, nullptr, {.templateName = "none"}),
               MissingChatTemplateError);

  // With several named templates and none called "default", nothing is picked by position: the
  // render throws instead of using "A".
  Folder noDefault({{"tokenizer_config.json",
                     R"({"chat_template": [{"name": "a", "template": "A"},
                                           {"name": "b", "template": "B"}]})"}});
  EXPECT_THROW(noDefault.load().renderChatTemplate(kHello, nullptr, nullptr),
               MissingChatTemplateError);
}

TEST(ChatTemplateTest, PassesSpecialTokensToolsFlagsAndExtraContext) {
  // The template prints its variables between bars, so one string shows them all. It covers a
  // token given as an object, of which the content is used, and a null pad_token, which the
  // template sees as undefined.
  Folder folder({{"tokenizer_config.json", R"({
      "bos_token": {"content": "<s>", "__type": "AddedToken"}, "eos_token": "</s>",
      "unk_token": "<unk>", "pad_token": null,
      "chat_template": "{{ bos_token }}|{{ eos_token }}|{{ unk_token }}|{{ pad_token is defined }}|{{ tools is defined }}|{{ add_generation_prompt }}|{{ extra | default('-') }}|{% for m in messages %}{{ m.role }}:{{ m.content }}{% endfor %}"})"}});
  const Tokenizer tokenizer = folder.load();
  // Without tools the template still sees `tools`, as none.
  EXPECT_EQ(tokenizer.renderChatTemplate(kHello, nullptr, nullptr),
            "<s>|</s>|<unk>|False|True|True|-|user:Hi");
  // An empty tool list still counts as defined. The extra value 7 takes the place of the '-'
  // default, and the flag turns to False.
  EXPECT_EQ(tokenizer.renderChatTemplate(kHello, Json::array(), Json{{"extra", 7}},
                                         {.addGenerationPrompt = false}),
            "<s>|</s>|<unk>|False|True|False|7|user:Hi");
  // Extra context may replace a special token, never the messages.
  EXPECT_EQ(tokenizer.renderChatTemplate(kHello, nullptr,
                                         Json{{"bos_token", "B"}, {"messages", Json::array()}}),
            "B|</s>|<unk>|False|True|True|-|user:Hi");
}

TEST(ChatTemplateTest, TemplateErrorsReachTheCallerUnchanged) {
  Folder raising(
      {{"tokenizer_config.json",
        R"({"chat_template": "{{ raise_exception('Only user and assistant roles') }}"})"}});
  const Tokenizer tokenizer = raising.load();
  try {
    // The exception raised inside the template keeps its jinja type and its exact text, so a
    // caller can show the template's own message.
    tokenizer.applyChatTemplate(kHello, nullptr, nullptr);
    FAIL() << "no error";
  } catch (const jinja::RaisedException& e) {
    EXPECT_STREQ(e.what(), "Only user and assistant roles");
  }

  // A template that does not parse still loads; using it fails with the syntax error.
  Folder broken({{"tokenizer_config.json", R"({"chat_template": "{% for m in messages %}"})"}});
  const Tokenizer loaded = broken.load();
  EXPECT_TRUE(loaded.hasChatTemplate());
  EXPECT_THROW(loaded.renderChatTemplate(kHello, nullptr, nullptr), jinja::TemplateSyntaxError);
}

TEST(ChatTemplateTest, RenderOptionsReachTheEngine) {
  Folder folder(
      {{"tokenizer_config.json",
        R"({"chat_template": "{{ strftime_now('%Y-%m-%d') }} {% for m in messages %}{{ m.content }}{% endfor %}"})"}});
  const Tokenizer tokenizer = folder.load();
  ChatTemplateOptions options;
  // A fixed clock makes the output of strftime_now predictable. tm_year counts from 1900 and
  // tm_mon from 0, so 11 prints as month 12.
  options.render.now = [] {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 15;
    return t;
  };
  EXPECT_EQ(tokenizer.renderChatTemplate(kHello, nullptr, nullptr, options), "2026-12-15 Hi");
  // The full output is 13 bytes long, well over this limit, so the render ends with a runtime
  // error and not with a shortened string.
  options.render.maxOutputBytes = 4;
  EXPECT_THROW(tokenizer.renderChatTemplate(kHello, nullptr, nullptr, options),
               jinja::TemplateRuntimeError);
  // The limit is raised again so that the next exception can come from the cancellation alone.
  options.render.maxOutputBytes = 1000;
  std::stop_source cancelled;
  // The stop is requested before the render starts, so the outcome does not depend on timing.
  cancelled.request_stop();
  options.render.stopToken = cancelled.get_token();
  EXPECT_THROW(tokenizer.applyChatTemplate(kHello, nullptr, nullptr, options),
               jinja::RenderCancelled);
}

TEST(ChatTemplateTest, RejectsArgumentsOfTheWrongShape) {
  Folder folder({{"tokenizer_config.json", R"({"chat_template": "x"})"}});
  const Tokenizer tokenizer = folder.load();
  // Messages must be an array, tools an array and the extra context an object. The three calls
  // break one of these rules each, with a template that would render otherwise.
  EXPECT_THROW(tokenizer.renderChatTemplate(Json::object(), nullptr, nullptr), TokenizerError);
  EXPECT_THROW(tokenizer.renderChatTemplate(kHello, Json::object(), nullptr), TokenizerError);
  EXPECT_THROW(tokenizer.renderChatTemplate(kHello, nullptr, Json::array()), TokenizerError);
}

TEST(ChatTemplateTest, HandMadeFoldersForTheErrorPaths) {
  const Tokenizer none = Tokenizer::fromFolder(folderOf("no_chat_template"));
  EXPECT_FALSE(none.hasChatTemplate());
  EXPECT_EQ(none.eosToken(), "</s>");
  EXPECT_THROW(none.applyChatTemplate(kHello, nullptr, nullptr), MissingChatTemplateError);

  const Tokenizer raising = Tokenizer::fromFolder(folderOf("raising_template"));
  // The same folder serves both outcomes: a user message renders, while the system role below
  // makes its template raise.
  EXPECT_EQ(raising.renderChatTemplate(kHello, nullptr, nullptr), "Hi</s>");
  const Json withSystem = Json::parse(R"([{"role": "system", "content": "S"}])");
  try {
    raising.applyChatTemplate(withSystem, nullptr, nullptr);
    FAIL() << "no error";
  } catch (const jinja::RaisedException& e) {
    EXPECT_STREQ(e.what(), "Conversation roles must be user or assistant");
  }
}

}  // namespace
}  // namespace tokenizers
