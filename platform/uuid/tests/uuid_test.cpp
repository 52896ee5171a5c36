/*
 * Checks parsing, printing, random generation, ordering and hashing of UUIDs. Valid texts are
 * parsed and printed back, which covers both directions at once, while a list of near misses must
 * each be refused. Random values are checked for their fixed bits and for repeats, and a few
 * hand-written values pin down the order and the behaviour in hashed sets.
 */
#include "uuid/UUID.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

namespace {

using uuid::UUID;

TEST(UUID, ParsesTheCanonicalFormInEitherCase) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"e621E1f8-C36c-495A-93fC-0c247A3E6e5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    auto parsed = UUID::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->uuidString(), c.canonical) << c.text;
  }
  // Asymmetric digits show the byte order: the first pair of digits is byte 0.
  auto id = UUID::parse("01234567-89ab-cdef-0123-456789ABCDEF");
  ASSERT_TRUE(id);
  const UUID::Bytes expected = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(id->bytes(), expected);
}

TEST(UUID, RejectsEverythingElse) {
  const char* bad[] = {
      "",
      "E621E1F8C36C495A93FC0C247A3E6E5F",        // no dashes
      "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",  // braces
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5",     // short
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0",   // long
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5G",    // non-hex
      "E621E1F8-C36C-495A-93FC+0C247A3E6E5F",    // wrong separator
      "E621E1F-8C36C-495A-93FC-0C247A3E6E5F",    // dash misplaced
      "E621E1F8-C36C-495A-93FC0-C247A3E6E5F",    // dash misplaced
      " E621E1F8-C36C-495A-93FC-0C247A3E6E5F",   // leading space
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5F ",   // trailing space
      "E621E1F8-C36C-495A-93FC-0C247A3E6E5 ",    // space inside the length
      "urn:uuid:E621E1F8-C36C-495A-93FC-0C247A3E",
      "E621E1F8--C36C-495A-93FC-0C247A3E6E5F",
      "0x21E1F8-C36C-495A-93FC-0C247A3E6E5F",
  };
  for (const char* text : bad) EXPECT_FALSE(UUID::parse(text).has_value()) << '"' << text << '"';
  // The explicit length makes the NUL the 36th character, so the text passes the length check and
  // must be refused for its content. Given as a plain pointer, it would end after 35 characters.
  EXPECT_FALSE(UUID::parse(std::string_view("E621E1F8-C36C-495A-93FC-0C247A3E6E5\0", 36)));
}

TEST(UUID, RandomIsVersion4UpperCaseAndRoundTrips) {
  std::set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    UUID id = UUID::random();
    EXPECT_EQ(id.bytes()[6] >> 4, 4) << "version";
    // Two bits are fixed here, so the fourth group may start with 8, 9, A or B.
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80) << "variant";
    std::string text = id.uuidString();
    ASSERT_EQ(text.size(), 36u);
    // Position 14 is the first digit of the third group, which prints the high half of byte 6.
    EXPECT_EQ(text[14], '4');
    for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-');
    // An empty result compares unequal to id, so this also fails if parsing does.
    EXPECT_EQ(UUID::parse(text), id);
    seen.insert(id);
  }
  // The set drops equal values, so a single repeat would lower the size.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, EqualityOrderingAndHashing) {
  // The results are dereferenced unchecked because these literals are well formed.
  auto a = *UUID::parse("00000000-0000-0000-0000-000000000001");
  auto b = *UUID::parse("00000000-0000-0000-0000-000000000002");
  auto c = *UUID::parse("01000000-0000-0000-0000-000000000000");
  EXPECT_EQ(a, *UUID::parse("00000000-0000-0000-0000-000000000001"));
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
  // Byte 0 decides: c has 01 there and b has 00, although b ends in the larger byte.
  EXPECT_LT(b, c) << "ordered by bytes, most significant first";
  EXPECT_TRUE(UUID().isNil());
  EXPECT_FALSE(a.isNil());
  // The value a is listed twice and kept once.
  std::unordered_set<UUID> set{a, b, c, a};
  EXPECT_EQ(set.size(), 3u);
  // The lookup uses a separately parsed value, so it relies on equal UUIDs having equal hashes.
  EXPECT_TRUE(set.contains(*UUID::parse("00000000-0000-0000-0000-000000000002")));
  // Different values may share a hash in general, so this holds for this fixed pair and is not a
  // rule.
  EXPECT_NE(std::hash<UUID>()(a), std::hash<UUID>()(b));
}

}  // namespace
