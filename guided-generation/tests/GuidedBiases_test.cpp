// The closing and whitespace biases, the closing phases' narrowing of the closing bias with the
// position it reads from the document's text, and the whitespace run tracker.
#include <gtest/gtest.h>

#include "guided-generation/ClosingPhaseBiases.h"
#include "guided-generation/ClosingTokenBias.h"
#include "guided-generation/OpenValueTracker.h"
#include "guided-generation/WhitespaceRunTracker.h"
#include "guided-generation/WhitespaceTokenBias.h"
#include "support/FakeTokenizer.h"
#include "test-support/ArrayValues.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::FakeTokenizer;
using Tokens = std::vector<std::optional<std::string>>;

// A bias goes only to a token whose whole text is a closing string: "}" gets 100, while "▁}" and
// "77" get 0 although each contains one.
TEST(ClosingTokenBias, ExactClosingStringsAndEndTokens) {
  // 0 "}", 1 "▁}", 2 ",", 3 "7", 4 missing, 5 "\"", 6 "<eos>", 7 "]", 8 "77"
  FakeTokenizer tokenizer(
      Tokens{"}", "\xE2\x96\x81}", ",", "7", std::nullopt, "\"", "<eos>", "]", "77"}, {6}, "<eos>");
  // Id 3 is the token "7", itself a closing string, so its 200 shows that an end token's bias
  // replaces the 100 rather than adding to it. Ids 9 and -1 fall outside the nine tokens and must
  // be skipped, not written.
  const std::int64_t stops[] = {6, 3, 9, -1};
  EXPECT_EQ(test_support::floatValues(ClosingTokenBias::compute(tokenizer, stops)),
            (std::vector<float>{100, 0, 0, 200, 0, 100, 200, 100, 0}));
  EXPECT_EQ(ClosingTokenBias::closingStrings().size(), 13u);
  EXPECT_FALSE(ClosingTokenBias::closingStrings().contains(","));
}

TEST(ClosingTokenBias, SizedByTheHighestTokenEvenPastAGap) {
  // Ids past a gap used to get no bias at all.
  FakeTokenizer tokenizer(Tokens{std::nullopt, "a", std::nullopt, "}", "<eos>"}, {4}, "<eos>");
  // The highest id is 4, so the array has five entries, with 0 at the missing ids 0 and 2. The
  // same stop id over an empty vocabulary gives an empty array.
  const std::int64_t stops[] = {4};
  EXPECT_EQ(test_support::floatValues(ClosingTokenBias::compute(tokenizer, stops)),
            (std::vector<float>{0, 0, 0, 100, 200}));
  EXPECT_EQ(ClosingTokenBias::compute(FakeTokenizer(Tokens{}), stops).size(), 0u);
}

TEST(OpenValueTracker, WhereTheDocumentStands) {
  using P = OpenValueTracker::Position;
  struct Case {
    const char* text;
    P position;
  };
  // A number counts as written only once it could end there: "1e-" still needs a digit, "12" does
  // not, though more digits may follow. Brackets inside a string are plain text, and an escaped
  // quote or backslash leaves the string open. Bare letters are not checked against the JSON
  // words, so "aaa" passes as a value, but "12x" loses the position until a bracket restores it.
  const Case cases[] = {
      {"", P::valueExpected},
      {"[", P::valueExpected},
      {"{\"a\":", P::valueExpected},
      {"[1,", P::valueExpected},
      {"-", P::valueExpected},
      {"1.", P::valueExpected},
      {"1e", P::valueExpected},
      {"1e-", P::valueExpected},
      {"12", P::valueWritten},
      {"-0.5e+3", P::valueWritten},
      {"[12 ", P::valueWritten},
      {"\"ab\"", P::valueWritten},
      {"{\"a\":[]", P::valueWritten},
      {"{\"a\":true", P::valueWritten},
      {"null", P::valueWritten},
      {"\"", P::inString},
      {"{\"a\":\"12]}", P::inString},
      {"\"a\\\\", P::inString},
      {"\"a\\\"", P::inString},
      {"\"a\\", P::inEscape},
      {"<tool>", P::unknown},
      {"aaa", P::valueWritten},
      {"12x", P::unknown},
      // Structure finds the way back.
      {"<tool>{", P::valueExpected},
  };
  for (const Case& c : cases) {
    // Whole, and one byte at a time.
    OpenValueTracker whole;
    whole.append(c.text);
    EXPECT_EQ(whole.position(), c.position) << c.text;
    OpenValueTracker pieces;
    // The state has to survive a cut anywhere, even between a backslash and the character it
    // escapes.
    for (const char* p = c.text; *p; ++p) pieces.append(std::string_view(p, 1));
    EXPECT_EQ(pieces.position(), c.position) << c.text;
  }
}

TEST(ClosingPhaseBiases, OnlyTheTokensThatCloseFromThePositionKeepTheirFavour) {
  using P = OpenValueTracker::Position;
  // 0 "\"", 1 "}", 2 "]", 3 "7", 4 "<eos>", 5 ",", 6 "</s>" (a stop id that closes nothing)
  FakeTokenizer tokenizer(Tokens{"\"", "}", "]", "7", "<eos>", ",", "</s>"}, {4}, "<eos>");
  // Only id 4 is an end token here, while the biases below also receive stop id 6. That id
  // therefore has no closing bias and keeps -20000 in each hard row.
  const std::int64_t stops[] = {4};
  const auto closing = test_support::floatValues(ClosingTokenBias::compute(tokenizer, stops));
  ASSERT_EQ(closing, (std::vector<float>{100, 100, 100, 100, 200, 0, 0}));
  const std::vector<float> hard = {0, 0, 0, 0, -10000, -10000, -20000};
  ClosingPhaseBiases biases(closing, hard, tokenizer, {4, 6});
  const auto row = [](const float* values) { return std::vector<float>(values, values + 7); };
  const auto maskOf = [](std::initializer_list<int> ids) {
    MaskResult mask{.mask = {0}, .needsApply = true};
    for (int id : ids) mask.mask[0] |= 1 << id;
    return mask;
  };
  const MaskResult any = maskOf({0, 1, 2, 3, 4, 5, 6});
  // A value that may end where the grammar takes no bracket and no end: a member is to come.
  const MaskResult more = maskOf({3, 5});
  // The mask matters once a value is written. With ids 3 and 5 allowed, neither a bracket nor the
  // end can follow, so the comma rises to 100 and its hard penalty drops to 0; with all seven
  // allowed it keeps 0 and -10000. The digit loses its 100 in both cases, since it would prolong
  // the value. In an unknown position the same narrow mask changes nothing.
  struct Case {
    P position;
    MaskResult mask;
    std::vector<float> soft, hard;
  };
  const Case cases[] = {
      // As the closing bias has it.
      {P::valueExpected, any, closing, hard},
      {P::unknown, more, closing, hard},
      {P::inString, any, {100, 0, 0, 0, 200, 0, 0}, {0, -10000, -10000, -10000, 0, -10000, -20000}},
      {P::inEscape,
       any,
       {0, 0, 0, 0, 200, 0, 0},
       {-10000, -10000, -10000, -10000, 0, -10000, -20000}},
      {P::valueWritten,
       any,
       {0, 100, 100, 0, 200, 0, 0},
       {-10000, 0, 0, -10000, 0, -10000, -20000}},
      {P::valueWritten, more, {0, 100, 100, 0, 200, 100, 0}, {-10000, 0, 0, -10000, 0, 0, -20000}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row(biases.soft(c.position, c.mask)), c.soft) << static_cast<int>(c.position);
    EXPECT_EQ(row(biases.hard(c.position, c.mask)), c.hard) << static_cast<int>(c.position);
  }
}

TEST(WhitespaceTokenBias, TokensStandingOnlyForWhitespace) {
  struct Case {
    std::string token;
    bool whitespace;
  };
  // A token's index here becomes its id. The empty token has no byte that isn't whitespace, yet
  // must get no bias, and one visible character is enough to exclude a token.
  const Case cases[] = {
      {"\xC4\xA0\xC4\x8A", true},  // U+0120 U+010A: byte-level space and line feed
      {"\xE2\x96\x81", true},      // U+2581: word-start mark
      {"<0x0A>", true},            // byte-fallback line feed
      {"\xC4\x89", true},          // U+0109: byte-level tab
      {"\r\n\t ", true},          {"", false},          {" a", false},
      {"<0x41>", false},          {"\xC4\xA0x", false},
  };
  Tokens tokens;
  for (const Case& c : cases) tokens.emplace_back(c.token);
  FakeTokenizer tokenizer(tokens);
  auto result = WhitespaceTokenBias::compute(tokenizer);
  auto bias = test_support::floatValues(result.bias);
  ASSERT_EQ(bias.size(), std::size(cases));
  for (std::size_t id = 0; id < std::size(cases); ++id) {
    EXPECT_EQ(bias[id], cases[id].whitespace ? -200.0f : 0.0f) << id;
    EXPECT_EQ(result.tokenIDs.contains(static_cast<std::int64_t>(id)), cases[id].whitespace) << id;
  }
}

TEST(WhitespaceTokenBias, TokenBytes) {
  // A byte-fallback token gives its single byte, even one that is not valid UTF-8 alone.
  EXPECT_EQ(WhitespaceTokenBias::tokenBytes("<0xC3>"), "\xC3");
  EXPECT_EQ(WhitespaceTokenBias::tokenBytes("\xC4\xA0hi"), " hi");
  EXPECT_EQ(WhitespaceTokenBias::tokenBytes("\xE2\x96\x81hi"), " hi");
  // "é" in byte-level form is two table characters; in raw form its own UTF-8.
  EXPECT_EQ(WhitespaceTokenBias::tokenBytes("\xC3\x83\xC2\xA9"), "\xC3\xA9");
  // This character is not in the byte-level table, so its UTF-8 bytes pass through unchanged.
  EXPECT_EQ(WhitespaceTokenBias::tokenBytes("\xE4\xBD\xA0"), "\xE4\xBD\xA0");
}

TEST(WhitespaceRunTracker, ActivatesOnTheThirdWhitespaceInARowAndStaysActive) {
  WhitespaceRunTracker tracker(3, {1, 2});
  std::vector<bool> answers;
  // Different whitespace ids count towards the same run. Ids 1 and 2 make two, 9 resets the count,
  // and 1, 1 make two again, so the next whitespace token is the third.
  for (std::int64_t id : {1, 2, 9, 1, 1}) answers.push_back(tracker.record(id));
  EXPECT_EQ(answers, (std::vector<bool>{false, false, false, false, false}));
  EXPECT_FALSE(tracker.isActive());
  EXPECT_TRUE(tracker.record(2));
  for (std::int64_t id : {9, 9, 1}) EXPECT_TRUE(tracker.record(id));
  EXPECT_TRUE(tracker.isActive());

  // With a limit of 0 the tracker is active before it has recorded anything, and a token that
  // isn't whitespace doesn't change that.
  WhitespaceRunTracker always(0, {1});
  EXPECT_TRUE(always.isActive());
  EXPECT_TRUE(always.record(9));
}
