/*
 * Feeds text chunks to the stop string filter and checks what each call releases and whether the
 * stream has stopped. Text that could begin a stop string stays in the buffer until later chunks
 * complete it or rule it out, and flush hands over what remains. Each filter carries state between
 * calls, so the order of calls within a block matters.
 */
#include "VantrelCommon/generate/stream/StopStringFilter.h"

#include <gtest/gtest.h>

namespace VantrelCommon {
namespace {

using Result = StopStringFilter::Result;

TEST(StopStringFilter, HoldsBackOnlyWhatCanStillBecomeAStopString) {
  {
    StopStringFilter filter({"END", "ND"});
    // "EN" is held as the start of "END"; the "D" then completes it, and neither the held text nor
    // later input comes out.
    EXPECT_EQ(filter.process("xEN"), (Result{"x", false}));
    EXPECT_EQ(filter.process("D"), (Result{std::nullopt, true}));
    EXPECT_EQ(filter.process("more"), (Result{std::nullopt, true}));
    EXPECT_EQ(filter.flush(), std::nullopt);
  }
  {
    StopStringFilter filter({"<stop>"});
    EXPECT_EQ(filter.process("abc<stop>def"), (Result{"abc", true}));
  }
  {
    StopStringFilter filter({"</s>"});
    EXPECT_EQ(filter.process("a<"), (Result{"a", false}));
    // "<b" can't begin "</s>", so the held "<" is released together with the new character.
    EXPECT_EQ(filter.process("b"), (Result{"<b", false}));
    EXPECT_EQ(filter.process("</"), (Result{std::nullopt, false}));
    EXPECT_EQ(filter.flush(), "</");
    EXPECT_EQ(filter.flush(), std::nullopt);
  }
  {
    StopStringFilter filter({"STOP", "TOPIC"});
    // The longest possible start must be held: "STO" for "STOP", not just the "TO" that could
    // begin "TOPIC".
    EXPECT_EQ(filter.process("xSTO"), (Result{"x", false}));
    StopStringFilter other({"STOP", "TOPIC"});
    EXPECT_EQ(other.process("xTOP"), (Result{"x", false}));
    EXPECT_EQ(other.buffer(), "TOP");
  }
  {
    StopStringFilter filter({"!"});
    EXPECT_EQ(filter.process("a"), (Result{"a", false}));
  }
  {
    StopStringFilter filter;
    EXPECT_EQ(filter.process(""), (Result{std::nullopt, false}));
    EXPECT_EQ(filter.process("abc"), (Result{"abc", false}));
    EXPECT_EQ(filter.flush(), std::nullopt);
  }
  {
    // Characters, not bytes: a stop string is not found inside a longer character.
    StopStringFilter filter({"e"});
    EXPECT_EQ(filter.process("e\u0301!"), (Result{"e\u0301!", false}));
  }
}

TEST(StopStringFilter, ComparesCanonicallyEquivalentCharacters) {
  // A precomposed stop string ends a decomposed output, and its beginning is held back.
  StopStringFilter filter({"caf\u00e9!"});
  EXPECT_EQ(filter.process("a cafe\u0301"), (Result{"a ", false}));
  // The buffer keeps the decomposed spelling it received, although it matched a precomposed one.
  EXPECT_EQ(filter.buffer(), "cafe\u0301");
  EXPECT_EQ(filter.process("!then"), (Result{std::nullopt, true}));
}

TEST(StopStringFilter, TheEarliestStopStringWinsWhateverTheirOrder) {
  for (const auto& stops :
       {std::vector<std::string>{"bc", "abcd"}, std::vector<std::string>{"abcd", "bc"}}) {
    StopStringFilter filter(stops);
    // "abcd" starts at index 1 and "bc" at 2, so "a" must not be released.
    EXPECT_EQ(filter.process("xabcd"), (Result{"x", true}));
  }
  StopStringFilter sameStart({"ab", "abc"});
  EXPECT_EQ(sameStart.process("zabc"), (Result{"z", true}));
}

TEST(StopStringFilter, OrderedStopStrings) {
  // Longer strings come first, equal lengths sort by text, and the empty string is dropped.
  EXPECT_EQ(StopStringFilter::orderedStopStrings({"b", "", "abc", "a", "xy"}),
            (std::vector<std::string>{"abc", "xy", "a", "b"}));
  // Lengths in characters: "e" with a combining accent is one character.
  EXPECT_EQ(StopStringFilter::orderedStopStrings({"ab", "e\u0301", "xyz"}),
            (std::vector<std::string>{"xyz", "ab", "e\u0301"}));
}

}  // namespace
}  // namespace VantrelCommon
