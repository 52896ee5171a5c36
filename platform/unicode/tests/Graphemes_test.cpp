/*
 * Checks how text is divided into characters, and how UTF-8 is decoded, encoded, validated and
 * repaired. The cluster table compares both the pieces and their count, so the two functions must
 * agree with each other. Further tests feed in ill-formed bytes, whose offsets must still refer to
 * the original input, and call the counter from several threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "unicode/Unicode.h"

namespace {

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> clusters;
};

TEST(Graphemes, ExtendedClusters) {
  const Case cases[] = {
      {"ascii", "ab", {"a", "b"}},
      {"crlf is one character", "a\r\nb\n\r", {"a", "\r\n", "b", "\n", "\r"}},
      {"combining acute", "e\xCC\x81x", {"e\xCC\x81", "x"}},
      {"two combining marks", "a\xCC\x81\xCC\xA3", {"a\xCC\x81\xCC\xA3"}},
      // family: man ZWJ woman ZWJ girl
      {"emoji zwj sequence",
       "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7!",
       {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "!"}},
      // flags: FR then DE, four regional indicators
      {"flags pair up",
       "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA",
       {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"}},
      {"skin tone modifier",
       "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
       {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"}},
      {"hangul jamo syllable",
       "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",
       {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clusters = unicode::graphemeClusters(c.text);
    // The clusters are views into c.text, so they are copied into strings to compare their
    // contents with the expected ones.
    EXPECT_EQ(std::vector<std::string>(clusters.begin(), clusters.end()), c.clusters);
    EXPECT_EQ(unicode::graphemeCount(c.text), c.clusters.size());
  }
}

TEST(Graphemes, InvalidBytesAreSeparateCharactersAndOffsetsStayInTheInput) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \x81
  // escape.
  const std::string text =
      "a\xFF\xCC\x81"
      "b";
  const auto bounds = unicode::graphemeBoundaries(text);
  EXPECT_EQ(bounds.front(), 0u);
  EXPECT_EQ(bounds.back(), text.size());
  EXPECT_EQ(unicode::graphemeCount(text), 3u);  // "a", U+FFFD with its combining mark, "b"
  EXPECT_TRUE(unicode::isGraphemeBoundary(text, 1));
  EXPECT_FALSE(unicode::isGraphemeBoundary("e\xCC\x81", 1));
}

// Each thread has its own break iterator: concurrent callers do not disturb each other.
TEST(Graphemes, ConcurrentCallersAgree) {
  std::string text;
  // Each round adds three characters, namely the accented e, a flag and x, so 200 rounds give 600.
  // The letters between the flags keep regional indicators of neighbouring rounds from pairing.
  for (int i = 0; i < 200; ++i) text += "e\xCC\x81\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7x";
  std::vector<std::size_t> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    // The index is captured by value because the loop changes t while the threads run. Each thread
    // adds to its own element of a vector that is not resized, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) counts[t] += unicode::graphemeCount(text);
    });
  }
  // The counts may be read once every writer has been joined.
  for (auto& thread : threads) thread.join();
  for (const auto count : counts) EXPECT_EQ(count, 50u * 600u);
}

TEST(Scalars, DecodeReplacesMaximalSubpartsAndEncodesBack) {
  EXPECT_EQ(unicode::scalars("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', 0xE9, 0x1F600}));
  // F0 9F 98 is one truncated sequence (one U+FFFD); C0 and ED A0 80 are each byte by byte.
  EXPECT_EQ(unicode::scalars("\xF0\x9F\x98z\xC0\xAF\xED\xA0\x80"),
            (std::u32string{0xFFFD, U'z', 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}));
  // The surrogate D800 and the too large 0x110000 each become EF BF BD.
  EXPECT_EQ(unicode::encode(std::u32string{U'a', 0xE9, 0x1F600, 0xD800, 0x110000}),
            "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
  // Man, joiner and woman are three scalars.
  EXPECT_EQ(unicode::scalarCount("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"), 3u);
  // A U+FFFD that is properly encoded in the input is valid, so validity cannot be judged from the
  // decoded value.
  EXPECT_TRUE(unicode::isValidUtf8("\xEF\xBF\xBD ok"));
  // This sequence is cut off by the end of the text, the next one by an ordinary letter.
  EXPECT_FALSE(unicode::isValidUtf8("\xF0\x90\x80"));
  EXPECT_FALSE(
      unicode::isValidUtf8("\xF0\x90\x80"
                           "A"));
  // The three bytes form one truncated sequence, so they yield a single U+FFFD and the y survives.
  EXPECT_EQ(unicode::repairUtf8("x\xF0\x90\x80y"), "x\xEF\xBF\xBDy");
}

}  // namespace
