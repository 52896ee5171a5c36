// The grammar engine compiles a JSON schema for a toy vocabulary and steers a matcher.
#include <gtest/gtest.h>
#include <xgrammar/xgrammar.h>

#include <string>
#include <vector>

namespace {

// A token's id is its position here, so the end token must stay first to match kEos. Some tokens
// span several characters, such as the quoted key with id 5 and the number 12 with id 9.
const std::vector<std::string> kVocab = {"<eos>", "{", "}",  "\"",   "a", "\"a\"", ":",
                                         " ",     "1", "12", "true", "x", ",",     "\"b\""};
constexpr int kEos = 0;

// A token mask with one bit per vocabulary entry, presented to the grammar engine as a DLPack
// tensor. The tensor points into the words and shape of this same object, so the object must stay
// in place while it is used; a copy's tensor would still refer to the original.
struct Bitmask {
  std::vector<int32_t> words;
  int64_t shape[1];
  DLTensor tensor{};
  explicit Bitmask(int vocabSize) : words(xgrammar::GetBitmaskSize(vocabSize), 0) {
    shape[0] = static_cast<int64_t>(words.size());
    tensor.data = words.data();
    tensor.device = DLDevice{kDLCPU, 0};
    tensor.ndim = 1;
    tensor.dtype = xgrammar::GetBitmaskDLType();
    tensor.shape = shape;
    // In DLPack, null strides mean a contiguous row-major layout.
    tensor.strides = nullptr;
    tensor.byte_offset = 0;
  }
  // Token 5 is bit 5 of word 0; the 14 tokens here fit in a single word.
  bool allows(int token) const { return (words[token / 32] >> (token % 32)) & 1; }
};

int tokenId(const std::string& text) {
  for (size_t i = 0; i < kVocab.size(); ++i)
    if (kVocab[i] == text) return static_cast<int>(i);
  ADD_FAILURE() << "no token " << text;
  return -1;
}

}  // namespace

TEST(XGrammarSmoke, JsonSchemaMaskAcceptAndTerminate) {
  xgrammar::TokenizerInfo info(kVocab, xgrammar::VocabType::RAW, std::nullopt,
                               std::vector<int32_t>{kEos});
  xgrammar::GrammarCompiler compiler(info, 8, true, -1);
  auto compiled = compiler.CompileJSONSchema(
      R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"],"additionalProperties":false})",
      true, std::nullopt, std::nullopt, true);
  xgrammar::GrammarMatcher matcher(compiled, std::nullopt, false, -1);

  Bitmask mask(static_cast<int>(kVocab.size()));
  EXPECT_TRUE(matcher.FillNextTokenBitmask(&mask.tensor));
  EXPECT_TRUE(mask.allows(tokenId("{")));
  EXPECT_FALSE(mask.allows(tokenId("}")));
  EXPECT_FALSE(mask.allows(tokenId("x")));
  // Ending is forbidden until the object is complete.
  EXPECT_FALSE(mask.allows(kEos));

  for (const char* t : {"{", "\"a\"", ":", " ", "12"})
    ASSERT_TRUE(matcher.AcceptToken(tokenId(t))) << t;
  // A refused token leaves the matcher where it was, so the next mask still describes the state
  // after the number 12.
  EXPECT_FALSE(matcher.AcceptToken(tokenId("true")));  // an integer is required
  matcher.FillNextTokenBitmask(&mask.tensor);
  EXPECT_TRUE(mask.allows(tokenId("}")));
  EXPECT_FALSE(mask.allows(tokenId(",")));  // no other properties allowed
  ASSERT_TRUE(matcher.AcceptToken(tokenId("}")));
  // The closing brace completes the JSON, but the matcher counts as terminated only after it also
  // accepts the end token.
  EXPECT_FALSE(matcher.IsTerminated());
  matcher.FillNextTokenBitmask(&mask.tensor);
  EXPECT_TRUE(mask.allows(kEos));
  ASSERT_TRUE(matcher.AcceptToken(kEos));
  EXPECT_TRUE(matcher.IsTerminated());

  // Takes back the last two accepted tokens, the end token and the closing brace, which reopens
  // the matcher.
  matcher.Rollback(2);
  EXPECT_FALSE(matcher.IsTerminated());
}

TEST(XGrammarSmoke, JumpForwardAndInvalidSchema) {
  xgrammar::TokenizerInfo info(kVocab, xgrammar::VocabType::RAW, std::nullopt,
                               std::vector<int32_t>{kEos});
  xgrammar::GrammarCompiler compiler(info);
  auto compiled = compiler.CompileJSONSchema(
      R"({"type":"object","properties":{"b":{"const":true}},"required":["b"]})", false);
  xgrammar::GrammarMatcher matcher(compiled);
  // After the brace the schema leaves a single continuation, so the engine can supply the rest of
  // the text without a token being chosen.
  ASSERT_TRUE(matcher.AcceptToken(tokenId("{")));
  // Without free whitespace the engine writes its default separators.
  EXPECT_EQ(matcher.FindJumpForwardString(), "\"b\": true}");

  // A schema's type must be a string or a list of strings, so the number is refused when
  // compiling, before a matcher exists.
  EXPECT_ANY_THROW(compiler.CompileJSONSchema(R"({"type": 12})"));
}
