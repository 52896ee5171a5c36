// generation_config.json: end ids and stop strings, read field by field from JSON5.
#include "VantrelCommon/generate/GenerationConfigFile.h"

#include <gtest/gtest.h>

#include "json/Decoder.h"
#include "json/Encoder.h"
#include "test-support/TempFolder.h"

namespace VantrelCommon {
namespace {

// JSON5 is switched on so that cases can use comments, single quotes, unquoted keys and trailing
// commas, as the last table row does.
GenerationConfigFile decoded(std::string_view text) {
  return json::decode<GenerationConfigFile>(text, {.allowJSON5 = true});
}

// Both stop keys feed one set, so "a" given under "stop_strings" and again under "stop" appears
// once. A value of the wrong type counts as absent: 7 gives nothing, and [1, "x"] gives nothing
// either, since a list with one bad entry is dropped whole and its "x" is not kept.
TEST(GenerationConfigFileTest, EndIdsAndStopStrings) {
  const struct {
    const char* text;
    std::optional<std::vector<std::int64_t>> ids;
    std::set<std::string> stops;
  } cases[] = {
      {R"({"eos_token_id": 2})", std::vector<std::int64_t>{2}, {}},
      {R"({"eos_token_id": [1, 106]})", std::vector<std::int64_t>{1, 106}, {}},
      {R"({"eos_token_id": null})", std::nullopt, {}},
      {R"({"stop": "</s>"})", std::nullopt, {"</s>"}},
      {R"({"stop_strings": ["a", "b"], "stop": "a"})", std::nullopt, {"a", "b"}},
      {R"({"stop_strings": 7, "stop": [1, "x"]})", std::nullopt, {}},
      {R"({"temperature": 0.6, /* JSON5 */ stop: ['x',],})", std::nullopt, {"x"}},
  };
  for (const auto& c : cases) {
    const auto file = decoded(c.text);
    // The ids sit in a wrapper that accepts a bare integer or a list, so its values are taken out
    // first; 2 then compares as the one-element list {2}.
    EXPECT_EQ(file.eosTokenIds ? std::optional(file.eosTokenIds->values) : std::nullopt, c.ids)
        << c.text;
    EXPECT_EQ(file.stopStrings, c.stops) << c.text;
  }
}

// One bad field used to discard the whole file, well-formed stop strings included.
TEST(GenerationConfigFileTest, ABadEndIdIsSkippedAndTheRestIsKept) {
  const auto file = decoded(R"({"eos_token_id": "</s>", "stop": ["<|end|>"]})");
  EXPECT_EQ(file.eosTokenIds, std::nullopt);
  EXPECT_EQ(file.stopStrings, std::set<std::string>{"<|end|>"});
  // Skipping applies to single fields only; a top level that is not an object still throws.
  EXPECT_THROW(decoded("[1, 2]"), json::DecodingError);
}

TEST(GenerationConfigFileTest, EncodesOneIdAsAnIntegerAndSortedStopStrings) {
  const GenerationConfigFile file{.eosTokenIds = IntOrIntArray(7), .stopStrings = {"b", "a"}};
  // The set orders the strings, so "b", "a" is written as "a", "b", and always under
  // "stop_strings", never "stop".
  EXPECT_EQ(json::encode(file), R"({"eos_token_id":7,"stop_strings":["a","b"]})");
  EXPECT_EQ(json::encode(GenerationConfigFile{}), "{}");
}

TEST(GenerationConfigFileTest, ReadAndMergeIntoAModel) {
  test_support::TempFolder folder;
  std::set<std::int64_t> ids{2};
  std::set<std::string> stops{"<|im_end|>"};
  // The folder is still empty here, and a missing file gives no value instead of an error.
  EXPECT_EQ(GenerationConfigFile::read(folder.path()), std::nullopt);

  folder.write("generation_config.json", "{eos_token_id: [1, 106], stop: 'x'}");
  const auto file = GenerationConfigFile::read(folder.path());
  ASSERT_TRUE(file);
  file->merge(ids, stops);
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 106}));  // replaced, not added to
  EXPECT_EQ(stops, (std::set<std::string>{"<|im_end|>", "x"}));

  // Malformed text also reads as no value, where decoding the same kind of text directly may
  // throw.
  folder.write("generation_config.json", "{not json");
  EXPECT_EQ(GenerationConfigFile::read(folder.path()), std::nullopt);
  GenerationConfigFile{}.merge(ids, stops);  // no ids: the model keeps its own
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 106}));
}

}  // namespace
}  // namespace VantrelCommon
