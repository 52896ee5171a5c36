// The flat engine interface: status codes, per-thread error texts, argument checks and the
// handles' round trip over a toy vocabulary.
#include "guided-generation/grammar-bridge/GrammarBridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// A token's id is its position here, so "<eos>" must stay first to match kEos. The token "\"a\""
// covers three grammar characters at once. The last entry is split into two literals because
// "\xA0a" would be read as one longer hex escape.
const std::vector<std::string> kVocab = {"<eos>",
                                         "{",
                                         "}",
                                         "\"",
                                         "a",
                                         "\"a\"",
                                         ":",
                                         " ",
                                         "1",
                                         "x",
                                         ",",
                                         "\xC4\xA0"
                                         "a"};
constexpr int32_t kEos = 0;

// Copies the text, because the bridge's pointer holds only until this thread's next bridge call. A
// null pointer becomes an empty string.
std::string lastError() {
  const char* text = xg_last_error_message();
  return text == nullptr ? std::string() : std::string(text);
}

// Leaves a text behind on this thread: the fork fails before it looks at the matcher.
void leaveErrorText() {
  // Any non-null address will do: a null matcher would be refused by the argument check, which
  // sets no text.
  int placeholder = 0;
  xg_matcher* out = nullptr;
  xg_matcher_fork(reinterpret_cast<const xg_matcher*>(&placeholder), &out);
  // ASSERT returns from this helper alone; a calling test records the failure and goes on.
  ASSERT_FALSE(lastError().empty());
}

// Owns one chain of handles: tokenizer info, compiler, compiled grammar, matcher. The first two
// last as long as the object; each successful ebnf() or schema() replaces the last two, so a
// pointer taken from matcher() before such a call must not be used after it.
class Engine {
 public:
  explicit Engine(int32_t vocabType = XG_VOCAB_RAW, std::vector<std::string> vocab = kVocab)
      : vocab_(std::move(vocab)) {
    // Built from the member and not from the parameter, which has been moved from by now.
    std::vector<const char*> pointers;
    for (const auto& s : vocab_) pointers.push_back(s.c_str());
    // EXPECT and not ASSERT, since a constructor cannot hold the return statement ASSERT expands
    // to. A vocabulary passed by a test needs its stop token at id 0, as kEos is the sole stop
    // token given.
    EXPECT_EQ(xg_tokenizer_info_new(pointers.data(), static_cast<int32_t>(pointers.size()),
                                    vocabType, &kEos, 1, &info_),
              XG_OK);
    // The cache may hold up to 1 MiB of compiled grammars.
    EXPECT_EQ(xg_grammar_compiler_new(info_, 1 << 20, &compiler_), XG_OK);
  }
  // The order is the reverse of creation: the matcher goes before its grammar and compiler, and
  // the compiler before the tokenizer info it relies on. Handles still null, as when nothing was
  // compiled, may be passed to the free functions.
  ~Engine() {
    xg_matcher_free(matcher_);
    xg_compiled_grammar_free(compiled_);
    xg_grammar_compiler_free(compiler_);
    xg_tokenizer_info_free(info_);
  }

  int32_t ebnf(const char* grammar, const char* root = nullptr) {
    // The compile call runs first, as the argument, and fills next_; adopt() then sees its status.
    return adopt(xg_compile_grammar_from_ebnf(compiler_, grammar, root, &next_));
  }
  int32_t schema(const char* text) {
    return adopt(xg_compile_json_schema(compiler_, text, &next_));
  }

  xg_matcher* matcher() const { return matcher_; }
  int32_t vocabSize() const { return static_cast<int32_t>(vocab_.size()); }
  // An unknown text fails the test here, which catches a misspelt token before it is taken for a
  // rejection by the grammar.
  int32_t token(const std::string& text) const {
    for (size_t i = 0; i < vocab_.size(); ++i)
      if (vocab_[i] == text) return static_cast<int32_t>(i);
    ADD_FAILURE() << "no token " << text;
    return -1;
  }
  std::vector<int32_t> mask(int32_t* needApply = nullptr) const {
    // The bridge demands exactly this word count; the 12 tokens of kVocab need one word.
    std::vector<int32_t> words(xg_bitmask_size(vocabSize()), 0);
    EXPECT_EQ(
        xg_matcher_fill_next_token_bitmask(
            matcher_, words.data(), static_cast<int32_t>(words.size()), vocabSize(), needApply),
        XG_OK);
    return words;
  }
  bool allows(const std::string& text) const {
    auto words = mask();
    int32_t id = token(text);
    // Bit id % 32 of word id / 32 stands for the token: "x" has id 9 in kVocab, so it is bit 9 of
    // word 0. The final & 1 drops whatever the shift of a signed word brings in from the left.
    return (words[id / 32] >> (id % 32)) & 1;
  }

 private:
  // On failure it returns before any other bridge call, so the compile's error text is still there
  // to read and the previous grammar and matcher stay in use.
  int32_t adopt(int32_t status) {
    if (status != XG_OK) return status;
    // The old matcher is released before the grammar it was made from.
    xg_matcher_free(matcher_);
    xg_compiled_grammar_free(compiled_);
    compiled_ = next_;
    next_ = nullptr;
    EXPECT_EQ(xg_matcher_new(compiled_, &matcher_), XG_OK);
    return status;
  }

  std::vector<std::string> vocab_;
  xg_tokenizer_info* info_ = nullptr;
  xg_grammar_compiler* compiler_ = nullptr;
  xg_compiled_grammar* compiled_ = nullptr;
  // Holds a new grammar just between a compile call and adopt(), so the old one is untouched if
  // compiling fails.
  xg_compiled_grammar* next_ = nullptr;
  xg_matcher* matcher_ = nullptr;
};

}  // namespace

TEST(GrammarBridge, SchemaRoundTripMaskAcceptJumpForwardAndTermination) {
  Engine engine;
  ASSERT_EQ(engine.schema(R"({"type":"object","properties":{"a":{"type":"integer"}},)"
                          R"("required":["a"],"additionalProperties":false})"),
            XG_OK);
  // The latest bridge call was the successful xg_matcher_new in adopt(), which leaves no text.
  EXPECT_EQ(xg_last_error_message(), nullptr);
  // Starts at a value the bridge does not write, so the check below proves the flag was set.
  int32_t needApply = -1;
  engine.mask(&needApply);
  EXPECT_EQ(needApply, 1);
  EXPECT_TRUE(engine.allows("{"));
  EXPECT_FALSE(engine.allows("x"));

  // Spells {"a":1 in four tokens, the second covering the whole quoted key.
  for (const char* t : {"{", "\"a\"", ":", "1"})
    ASSERT_EQ(xg_matcher_accept_token(engine.matcher(), engine.token(t)), XG_OK) << t;
  // A rejected token is a status of its own and leaves no text.
  leaveErrorText();
  EXPECT_EQ(xg_matcher_accept_token(engine.matcher(), engine.token("x")), XG_TOKEN_REJECTED);
  EXPECT_EQ(xg_last_error_message(), nullptr);

  // This also shows that the rejected "x" left the matcher where it was, right after the 1.
  ASSERT_EQ(xg_matcher_accept_token(engine.matcher(), engine.token("}")), XG_OK);
  int32_t terminated = -1;
  ASSERT_EQ(xg_matcher_is_terminated(engine.matcher(), &terminated), XG_OK);
  // The document is complete after "}", but the matcher terminates through a stop token alone.
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(engine.allows("<eos>"));
  ASSERT_EQ(xg_matcher_accept_token(engine.matcher(), kEos), XG_OK);
  ASSERT_EQ(xg_matcher_is_terminated(engine.matcher(), &terminated), XG_OK);
  EXPECT_EQ(terminated, 1);

  // Takes back <eos> and "}", so the matcher leaves its terminated state and stands after {"a":1
  // again.
  ASSERT_EQ(xg_matcher_rollback(engine.matcher(), 2), XG_OK);
  ASSERT_EQ(xg_matcher_is_terminated(engine.matcher(), &terminated), XG_OK);
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(engine.allows("}"));
}

TEST(GrammarBridge, JumpForwardGivesTheForcedTextUpToTheBound) {
  Engine engine;
  ASSERT_EQ(engine.ebnf(R"(root ::= "{" "\"a\": 1" "}")"), XG_OK);
  ASSERT_EQ(xg_matcher_accept_token(engine.matcher(), engine.token("{")), XG_OK);
  const char* forced = nullptr;
  size_t length = 0;
  ASSERT_EQ(xg_matcher_find_jump_forward_string(engine.matcher(), SIZE_MAX, &forced, &length),
            XG_OK);
  // The forced rest is 7 bytes, and SIZE_MAX leaves it uncut. The copy is made before the next
  // call reuses the per-thread buffer.
  EXPECT_EQ(std::string(forced, length), "\"a\": 1}");
  // A bound of 3 cuts the same text to its first 3 bytes, the quoted key.
  ASSERT_EQ(xg_matcher_find_jump_forward_string(engine.matcher(), 3, &forced, &length), XG_OK);
  EXPECT_EQ(std::string(forced, length), "\"a\"");
  // The walk leaves the matcher where it was.
  EXPECT_TRUE(engine.allows("\""));
}

// A pattern of a few bytes forces six million characters; the walk stops at the bound instead
// of holding a parser state for each of them.
TEST(GrammarBridge, AWalkOverMegabytesOfForcedTextStopsAtTheBound) {
  Engine engine;
  // 6351 × 1000 makes 6,351,000 forced characters.
  ASSERT_EQ(engine.schema(R"({"type": "string", "pattern": "(a{6351}){1000}"})"), XG_OK);
  ASSERT_EQ(xg_matcher_accept_token(engine.matcher(), engine.token("\"")), XG_OK);
  const char* forced = nullptr;
  size_t length = 0;
  ASSERT_EQ(xg_matcher_find_jump_forward_string(engine.matcher(), 600, &forced, &length), XG_OK);
  EXPECT_EQ(std::string(forced, length), std::string(600, 'a'));
}

TEST(GrammarBridge, SchemaFailuresCarryTheEngineMessageWithoutItsLocation) {
  struct Case {
    const char* schema;
    int32_t status;
  };
  for (const Case& c :
       {Case{R"({"type": )", XG_INVALID_JSON_SCHEMA},
        Case{R"({"type": 12})", XG_INVALID_JSON_SCHEMA},
        Case{R"({"type": "integer", "minimum": 5, "maximum": 1})", XG_INVALID_JSON_SCHEMA},
        Case{R"({"type": "no such type"})", XG_INVALID_JSON_SCHEMA}}) {
    // A new engine for each case, so that no grammar or cache entry carries over.
    Engine engine;
    EXPECT_EQ(engine.schema(c.schema), c.status) << c.schema;
    const std::string message = lastError();
    EXPECT_FALSE(message.empty()) << c.schema;
    // A source location in the engine's message would show as a file name with ".cc:" or as a
    // bracketed prefix.
    EXPECT_EQ(message.find(".cc:"), std::string::npos) << message;
    EXPECT_NE(message.front(), '[') << message;
    EXPECT_NE(message.back(), '\n') << message;
  }
}

// The mask walk skips the tokens that begin with a rejected one. A token that only contains it
// further in is checked on its own: '.??.??"]' holds '.??"]', which sorts right before it.
TEST(GrammarBridge, ATokenContainingARejectedOneIsCheckedOnItsOwn) {
  // Replaces kVocab with tokens that share beginnings and endings.
  Engine engine(XG_VOCAB_RAW, {"<eos>", ".", "?", "\"", "]", ".??\"]", ".??.??\"]"});
  ASSERT_EQ(engine.ebnf(R"(root ::= ".??.??\"]")"), XG_OK);
  // Its first three characters fit, but then it has a quote where the grammar wants the second
  // dot.
  EXPECT_FALSE(engine.allows(".??\"]"));
  EXPECT_TRUE(engine.allows(".??.??\"]"));
  EXPECT_TRUE(engine.allows("."));
}

TEST(GrammarBridge, EbnfRootRuleDefaultsToRoot) {
  // The cast gives both list elements the type const char*, without which the list's type could
  // not be deduced.
  for (const char* root : {static_cast<const char*>(nullptr), ""}) {
    Engine engine;
    // The rule "other" stands first, so taking the first rule as the root would allow "x" and fail
    // the test.
    ASSERT_EQ(engine.ebnf("other ::= \"x\"\nroot ::= \"a\"", root), XG_OK);
    EXPECT_TRUE(engine.allows("a"));
    EXPECT_FALSE(engine.allows("x"));
  }
  Engine engine;
  ASSERT_EQ(engine.ebnf("other ::= \"x\"\nroot ::= \"a\"", "other"), XG_OK);
  EXPECT_TRUE(engine.allows("x"));

  // An unclosed group in EBNF gives the general error, as the JSON codes do not apply to it.
  EXPECT_EQ(engine.ebnf("root ::= ( \"a\""), XG_ERROR);
  EXPECT_FALSE(lastError().empty());
}

TEST(GrammarBridge, UnknownVocabularyTypeIsRaw) {
  const std::string spaceA =
      "\xC4\xA0"
      "a";
  {
    // 7 is none of the three type codes. Taken as raw, the token matches a grammar that holds its
    // very bytes, C4 A0 61.
    Engine raw(7);
    ASSERT_EQ(raw.ebnf("root ::= \"\xC4\xA0"
                       "a\""),
              XG_OK);
    EXPECT_TRUE(raw.allows(spaceA));
  }
  // In a byte-level vocabulary the character encoded as C4 A0 stands for a space, so the same
  // token now matches " a".
  Engine byteLevel(XG_VOCAB_BYTE_LEVEL);
  ASSERT_EQ(byteLevel.ebnf("root ::= \" a\""), XG_OK);
  EXPECT_TRUE(byteLevel.allows(spaceA));
}

TEST(GrammarBridge, ArgumentChecksLeaveTheErrorTextAlone) {
  Engine engine;
  ASSERT_EQ(engine.ebnf("root ::= \"a\""), XG_OK);
  const int32_t size = engine.vocabSize();
  const int32_t words = xg_bitmask_size(size);
  // One word more than needed, so the call with words + 1 describes a buffer that really exists;
  // the fill pattern reveals any write.
  std::vector<int32_t> buffer(words + 1, 0x5A5A5A5A);

  leaveErrorText();
  const std::string kept = lastError();
  EXPECT_EQ(
      xg_matcher_fill_next_token_bitmask(engine.matcher(), buffer.data(), words + 1, size, nullptr),
      XG_ERROR);
  EXPECT_EQ(xg_matcher_fill_next_token_bitmask(engine.matcher(), buffer.data(), words, -1, nullptr),
            XG_ERROR);
  for (int32_t word : buffer) EXPECT_EQ(word, 0x5A5A5A5A);
  EXPECT_EQ(xg_matcher_rollback(engine.matcher(), -1), XG_ERROR);
  EXPECT_EQ(xg_matcher_accept_token(nullptr, 1), XG_ERROR);
  int32_t flag = 0;
  EXPECT_EQ(xg_matcher_is_terminated(nullptr, &flag), XG_ERROR);
  EXPECT_EQ(xg_matcher_is_terminated(engine.matcher(), nullptr), XG_ERROR);
  EXPECT_EQ(xg_matcher_find_jump_forward_string(engine.matcher(), 1, nullptr, nullptr), XG_ERROR);
  EXPECT_EQ(xg_compile_json_schema(nullptr, "{}", nullptr), XG_ERROR);
  EXPECT_EQ(xg_grammar_compiler_new(nullptr, -1, nullptr), XG_ERROR);
  EXPECT_EQ(xg_matcher_new(nullptr, nullptr), XG_ERROR);
  // None of the refused calls above replaced or cleared the earlier text.
  EXPECT_EQ(lastError(), kept);

  // A successful call clears it.
  EXPECT_EQ(xg_matcher_rollback(engine.matcher(), 0), XG_OK);
  EXPECT_EQ(xg_last_error_message(), nullptr);
}

TEST(GrammarBridge, TokenizerInfoRefusesNullEntriesAndBadCounts) {
  xg_tokenizer_info* info = nullptr;
  const char* withNull[] = {"a", nullptr, "b"};
  leaveErrorText();
  EXPECT_EQ(xg_tokenizer_info_new(withNull, 3, XG_VOCAB_RAW, nullptr, 0, &info), XG_ERROR);
  EXPECT_EQ(info, nullptr);
  // Unlike the plain argument checks, finding a null entry inside the array clears the earlier
  // text.
  EXPECT_EQ(xg_last_error_message(), nullptr);

  const char* vocab[] = {"a", "b"};
  EXPECT_EQ(xg_tokenizer_info_new(nullptr, 2, XG_VOCAB_RAW, nullptr, 0, &info), XG_ERROR);
  EXPECT_EQ(xg_tokenizer_info_new(vocab, 2, XG_VOCAB_RAW, nullptr, 1, &info), XG_ERROR);
  EXPECT_EQ(xg_tokenizer_info_new(vocab, -1, XG_VOCAB_RAW, nullptr, 0, &info), XG_ERROR);
  EXPECT_EQ(xg_tokenizer_info_new(vocab, 2, XG_VOCAB_RAW, nullptr, 0, nullptr), XG_ERROR);
  EXPECT_EQ(info, nullptr);

  // A null stop-token pointer is accepted when its count is 0; with a count of 1 it was refused
  // above.
  ASSERT_EQ(xg_tokenizer_info_new(vocab, 2, XG_VOCAB_RAW, nullptr, 0, &info), XG_OK);
  xg_grammar_compiler* compiler = nullptr;
  // -1 means no limit, so -2 is the first value out of range.
  EXPECT_EQ(xg_grammar_compiler_new(info, -2, &compiler), XG_ERROR);
  EXPECT_EQ(compiler, nullptr);
  xg_tokenizer_info_free(info);
  xg_tokenizer_info_free(nullptr);
  xg_grammar_compiler_free(nullptr);
  xg_compiled_grammar_free(nullptr);
  xg_matcher_free(nullptr);
}

TEST(GrammarBridge, ForkAlwaysFails) {
  Engine engine;
  ASSERT_EQ(engine.ebnf("root ::= \"a\""), XG_OK);
  xg_matcher* fork = nullptr;
  EXPECT_EQ(xg_matcher_fork(engine.matcher(), &fork), XG_ERROR);
  EXPECT_EQ(fork, nullptr);
  EXPECT_EQ(lastError(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");

  // Clears the fork's text, so the null check below proves that refused arguments set none.
  EXPECT_EQ(xg_matcher_rollback(engine.matcher(), 0), XG_OK);
  EXPECT_EQ(xg_matcher_fork(nullptr, &fork), XG_ERROR);
  EXPECT_EQ(xg_matcher_fork(engine.matcher(), nullptr), XG_ERROR);
  EXPECT_EQ(xg_last_error_message(), nullptr);
}

TEST(GrammarBridge, BitmaskSizeIsOneWordPerThirtyTwoIds) {
  // The division rounds up: 33 ids need 2 words. The largest int32_t gives 2^31 / 32 = 67108864,
  // which adding 31 in 32-bit arithmetic would overflow.
  const std::pair<int32_t, int32_t> cases[] = {{0, 0},  {1, 1},        {32, 1},
                                               {33, 2}, {49152, 1536}, {2147483647, 67108864}};
  for (auto [size, words] : cases) EXPECT_EQ(xg_bitmask_size(size), words) << size;
}

TEST(GrammarBridge, ErrorTextsArePerThread) {
  leaveErrorText();
  // Starts non-empty, so an empty result proves that the thread ran and found no text of its own.
  std::string other = "unset";
  std::thread([&] { other = lastError(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_FALSE(lastError().empty());
}
