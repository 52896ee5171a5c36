// Building blocks whose faults the folder goldens would not show plainly: literal patterns,
// hostile precompiled normalization maps, the reference's Unicode normalization data.

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <random>

#include "support/Fixtures.h"
#include "tokenizers/Normalizer.h"
#include "tokenizers/PrecompiledCharsMap.h"
#include "tokenizers/Regex.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {
namespace {

TEST(ComponentsTest, LiteralPatternsMatchTheirTextOnly) {
  const Regex pattern = Regex::literal("a.b\\E(c");
  const std::string text = "xa.b\\E(cy aXb\\E(c a.b\\E(c";
  const auto spans = pattern.findAll(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].begin, 1u);
  EXPECT_EQ(spans[1].begin, text.size() - 7);
  EXPECT_EQ(Regex::literal(" ").replaceAll(" a  b ", "\xE2\x96\x81"),
            "\xE2\x96\x81"
            "a\xE2\x96\x81\xE2\x96\x81"
            "b\xE2\x96\x81");
}

TEST(ComponentsTest, UnicodePropertiesAndEmptyMatches) {
  // \p{L} must see whole scalars; an empty match splits nothing.
  EXPECT_EQ(Regex(R"(\p{L}+)").findAll("añb ж").size(), 2u);
  EXPECT_TRUE(Regex("x*").findAll("abc").empty());
  EXPECT_THROW(Regex("(?<"), TokenizerLoadError);
}

TEST(ComponentsTest, HostilePrecompiledMapsFailCleanly) {
  EXPECT_THROW(decodeBase64("AAA*"), TokenizerLoadError);
  EXPECT_THROW(PrecompiledCharsMap(std::string("\x01\x00", 2)), TokenizerLoadError);
  EXPECT_THROW(PrecompiledCharsMap(std::string("\xFF\xFF\x00\x00\x01\x02", 6)), TokenizerLoadError);

  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  int built = 0;
  for (int round = 0; round < 300; ++round) {
    std::string blob(4 + 4 * static_cast<std::size_t>(byte(random) % 16), '\0');
    for (std::size_t i = 4; i < blob.size(); ++i) blob[i] = static_cast<char>(byte(random));
    const std::uint32_t trie = static_cast<std::uint32_t>(blob.size() - 4 - 4 * (round % 2));
    for (int i = 0; i < 4; ++i) blob[i] = static_cast<char>((trie >> (8 * i)) & 0xFF);
    try {
      const PrecompiledCharsMap map(blob);
      ++built;
      EXPECT_NO_THROW(map.normalize("Hello ＡＢＣ é 👍🏽"));
    } catch (const TokenizerLoadError&) {
    }
  }
  EXPECT_GT(built, 0);
}

// Texts where the reference's Unicode 9.0 data and current Unicode part: marks assigned since
// (class 0 for the reference), decompositions and compositions it lacks, Hangul, stacked marks
// (goldens written by tools/make_normalization_tables.py).
TEST(ComponentsTest, UnicodeFormsFollowTheReferenceData) {
  const nlohmann::ordered_json golden = testing::goldenNamed("normalization");
  ASSERT_GT(golden.size(), 100u);
  for (const char* form : {"NFC", "NFD", "NFKC", "NFKD"}) {
    const auto normalizer = makeNormalizer({{"type", form}}, true);
    std::string key(form);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& c : golden) {
      std::string text = c["text"];
      SCOPED_TRACE(std::string(form) + " of " + nlohmann::json(text).dump(-1, ' ', true));
      normalizer->normalize(text);
      EXPECT_EQ(text, c[key].get<std::string>());
    }
  }
}

}  // namespace
}  // namespace tokenizers
