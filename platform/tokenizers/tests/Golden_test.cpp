// Encoding and decoding agree exactly with the reference tokenizers on every fixture folder
// (goldens written by tools/make_goldens.py).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jinja/TemplateError.h"
#include "support/Fixtures.h"

namespace tokenizers {
namespace {

using testing::goldenNamed;
using testing::tokenizerNamed;

// The parameter is the name of a fixture folder and also of its golden file, so a new folder needs
// both under one name.
class GoldenTest : public ::testing::TestWithParam<std::string> {};

// Quotes and escapes the text as JSON, so that newlines and control characters can be seen in a
// failure message. Golden values passed in must be JSON strings, since they convert to std::string
// on the way. Text that is not valid UTF-8 makes dump() throw.
std::string shown(const std::string& text) {
  return nlohmann::json(text).dump();
}

TEST_P(GoldenTest, EncodesAndDecodesTheCorpus) {
  const Tokenizer& tokenizer = tokenizerNamed(GetParam());
  const nlohmann::ordered_json golden = goldenNamed(GetParam());
  for (const auto& c : golden["cases"]) {
    const std::string text = c["text"];
    SCOPED_TRACE("text " + shown(text));
    const auto ids = c["ids"].get<std::vector<std::int64_t>>();
    const auto idsSpecial = c["ids_special"].get<std::vector<std::int64_t>>();
    EXPECT_EQ(tokenizer.encode(text, false), ids);
    EXPECT_EQ(tokenizer.encode(text, true), idsSpecial);
    // Both decodings start from the ids that include special tokens, so the flag for skipping them
    // has something to act on wherever the folder adds any.
    EXPECT_EQ(shown(tokenizer.decode(idsSpecial, false)), shown(c["decoded"]));
    EXPECT_EQ(shown(tokenizer.decode(idsSpecial, true)), shown(c["decoded_skip"]));
  }
}

TEST_P(GoldenTest, DecodesTokenByTokenAndByPrefix) {
  const Tokenizer& tokenizer = tokenizerNamed(GetParam());
  const nlohmann::ordered_json stream = goldenNamed(GetParam())["stream"];
  const auto ids = stream["ids"].get<std::vector<std::int64_t>>();
  // Fatal on a mismatch, because the golden pieces and prefixes below are matched to these ids by
  // index.
  ASSERT_EQ(tokenizer.encode(stream["text"].get<std::string>(), false), ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("token " + std::to_string(i));
    // A token decoded alone may hold part of a character or lose the context of its neighbours, so
    // the pieces need not join up to the text. They have goldens of their own.
    EXPECT_EQ(shown(tokenizer.decode(std::span(&ids[i], 1))), shown(stream["pieces"][i]));
    // Prefix i covers i + 1 tokens: the first is token 0 alone, the last the whole stream.
    EXPECT_EQ(shown(tokenizer.decode(std::span(ids.data(), i + 1))), shown(stream["prefixes"][i]));
  }
}

TEST_P(GoldenTest, ConvertsBetweenTokensAndIds) {
  const Tokenizer& tokenizer = tokenizerNamed(GetParam());
  const nlohmann::ordered_json golden = goldenNamed(GetParam());
  for (const auto& [token, id] : golden["token_to_id"].items()) {
    SCOPED_TRACE("token " + token);
    // A null in the golden file marks a token the reference does not know, which must give no id
    // here.
    if (id.is_null()) {
      EXPECT_EQ(tokenizer.tokenToId(token), std::nullopt);
    } else {
      EXPECT_EQ(tokenizer.tokenToId(token), id.get<std::int64_t>());
    }
  }
  for (const auto& [id, token] : golden["id_to_token"].items()) {
    SCOPED_TRACE("id " + id);
    // JSON object keys are strings, so the id has to be turned back into a number.
    const auto found = tokenizer.idToToken(std::stoll(id));
    if (token.is_null()) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      // Comparing the optional itself means that a missing token fails the check without being
      // dereferenced.
      EXPECT_EQ(found, token.get<std::string>());
    }
  }
  EXPECT_EQ(tokenizer.vocabularySize(), golden["vocab_size"].get<std::size_t>());
}

// The last argument names each test after its folder. gtest accepts only letters, digits and
// underscores in such names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(Folders, GoldenTest,
                         ::testing::Values("qwen3", "llama3", "llama3_1", "gemma3", "gptoss",
                                           "deepseek_v3", "llama2", "wordpiece", "unigram",
                                           "wordlevel", "bpe_suffix", "bytelevel_split",
                                           "sentencepiece_unigram"),
                         [](const auto& info) { return info.param; });

// The folders' own chat templates over conversations with system prompts, several turns, tools,
// tool calls and results, and thinking on and off (rendered by jinja2).
class ChatGoldenTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatGoldenTest, RendersAndEncodesConversations) {
  const Tokenizer& tokenizer = tokenizerNamed(GetParam());
  for (const auto& c : goldenNamed("chat_" + GetParam())) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const nlohmann::ordered_json& messages = c["messages"];
    // Missing tools or extra context become null, which the tokenizer takes as not given.
    const nlohmann::ordered_json tools = c.contains("tools") ? c["tools"] : nullptr;
    const nlohmann::ordered_json extra = c.contains("extra") ? c["extra"] : nullptr;
    const ChatTemplateOptions options{.addGenerationPrompt =
                                          c.value("add_generation_prompt", true)};
    // Some conversations are ones the template refuses. For them the golden file holds the message
    // of the raised exception.
    if (c.contains("error")) {
      try {
        tokenizer.applyChatTemplate(messages, tools, extra, options);
        // Not fatal, unlike FAIL, so the remaining conversations still run.
        ADD_FAILURE() << "no error";
      } catch (const jinja::RaisedException& e) {
        EXPECT_EQ(e.what(), c["error"].get<std::string>());
      }
      continue;
    }
    // The text is compared before the ids, which tells a rendering fault from an encoding fault.
    EXPECT_EQ(shown(tokenizer.renderChatTemplate(messages, tools, extra, options)),
              shown(c["prompt"]));
    EXPECT_EQ(tokenizer.applyChatTemplate(messages, tools, extra, options),
              c["ids"].get<std::vector<std::int64_t>>());
  }
}

INSTANTIATE_TEST_SUITE_P(Folders, ChatGoldenTest,
                         ::testing::Values("qwen3", "llama3", "llama3_1", "gemma3", "deepseek_v3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tokenizers
