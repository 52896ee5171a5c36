/*
 * Tests run from a data file on disk to the batches a training loop reads. Loading resolves a file
 * by directory and name, or takes its full path, and turns its lines into text samples; the
 * iterator then tokenizes samples and pads them into inputs and targets. The loading tests write
 * real files into temporary folders and compare samples or error kinds. The batch tests skip the
 * files and hand strings straight to the iterator, with a tokenizer that gives one token per
 * character, so expected arrays can be written as letters.
 */
#include "VantrelCommon/lora/LoRAData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "json/DecodingError.h"
#include "test-support/ControlTokenizer.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
using Samples = std::vector<std::string>;

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// MLX arrays are lazy, so the cast and flattened copy must be evaluated before its data pointer is
// read. The int32 cast lets one helper serve inputs, targets and lengths.
std::vector<int> values(const mx::array& a) {
  auto v = mx::flatten(mx::astype(a, mx::int32));
  mx::eval(v);
  return {v.data<int>(), v.data<int>() + v.size()};
}

TEST(LoRADataTest, FilesAreFoundByNameJSONLinesFirst) {
  test_support::TempFolder root;
  const auto folder = root.path() / "with space";
  std::filesystem::create_directories(folder);
  writeText(folder / "train.txt", "from text\n");
  EXPECT_EQ(loadLoRAData(folder, "train"), Samples{"from text"});
  // The text file is still there, so this lookup has two candidates and shows that the JSON lines
  // file wins.
  writeText(folder / "train.jsonl", "{\"text\": \"from lines\"}\n");
  EXPECT_EQ(loadLoRAData(folder, "train"), Samples{"from lines"});
  try {
    loadLoRAData(folder, "valid");
    FAIL();
  } catch (const LoRADataError& e) {
    EXPECT_EQ(e.kind(), LoRADataError::Kind::fileNotFound);
    // Only the directory part is percent-encoded in the message: the folder "with space" appears
    // as "with%20space".
    EXPECT_EQ(std::string(e.what()), "Could not find data file 'valid' in directory '" +
                                         root.path().string() + "/with%20space'.");
  }
}

TEST(LoRADataTest, NamesThatLeaveTheDirectoryAndUnknownTypesAreRefused) {
  test_support::TempFolder root;
  writeText(root.path() / "data.JSONL", "{\"text\": \"a\"}\n");
  // None of these names has a matching file either, so the kind matters: a bad name must give
  // invalidName, not fileNotFound.
  for (const std::string name : {"../train", "sub/train", "..", ""}) {
    try {
      loadLoRAData(root.path(), name);
      FAIL() << name;
    } catch (const LoRADataError& e) {
      EXPECT_EQ(e.kind(), LoRADataError::Kind::invalidName) << name;
    }
  }
  try {
    // The file exists and holds a valid line; its upper-case extension alone makes the type
    // unknown, so extensions are matched by case.
    loadLoRAData(root.path() / "data.JSONL");
    FAIL();
  } catch (const LoRADataError& e) {
    EXPECT_EQ(e.kind(), LoRADataError::Kind::unknownType);
    EXPECT_THAT(e.what(), ::testing::StartsWith("Unable to load data file, unknown type: "));
  }
}

TEST(LoRADataTest, LinesBecomeSamples) {
  struct Case {
    std::string file;
    std::string text;
    Samples samples;
  };
  // Empty lines vanish but a line of spaces is kept, and CRLF as well as the Unicode separators
  // end a line. In the JSON case, objects without text, a null text, an array and a line that
  // starts with a space are skipped, while the last line counts without a newline.
  const std::vector<Case> cases = {
      {"a.txt", "a\n\nb\r\n", {"a", "b"}},
      {"b.txt", "   \nx\u2028y\u2029z\u0085w", {"   ", "x", "y", "z", "w"}},
      {"c.jsonl",
       "{\"text\": \"one\"}\n{\"prompt\": \"p\", \"completion\": \"c\"}\n {\"text\": \"skip\"}\n"
       "[\"array\"]\n{\"text\": null}\r\n{\"text\": \"two\", \"other\": 1}",
       {"one", "two"}},
  };
  test_support::TempFolder root;
  for (const auto& c : cases) {
    writeText(root.path() / c.file, c.text);
    EXPECT_EQ(loadLoRAData(root.path() / c.file), c.samples) << c.file;
  }
  // A null text is skipped, but a text of the wrong type fails the whole load, even after a good
  // first line.
  writeText(root.path() / "bad.jsonl", "{\"text\": \"one\"}\n{\"text\": 3}\n");
  EXPECT_THROW(loadLoRAData(root.path() / "bad.jsonl"), json::DecodingError);
  writeText(root.path() / "broken.jsonl", "{\"text\": \n");
  EXPECT_THROW(loadLoRAData(root.path() / "broken.jsonl"), std::exception);
}

TEST(LoRADataTest, BatchesArePaddedWithZeroAndShiftedByOne) {
  test_support::ControlTokenizer tokenizer({});
  LoRABatchIterator batches({"abc", "de"}, 2, tokenizer, false);
  auto batch = batches.next();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->inputs.shape(), (mx::Shape{2, 2}));
  // The longest sample has 3 tokens, so rows are 2 wide: inputs drop the last token and targets
  // the first. "de" gives d, e against e, 0.
  EXPECT_EQ(values(batch->inputs), (std::vector<int>{'a', 'b', 'd', 'e'}));
  EXPECT_EQ(values(batch->targets), (std::vector<int>{'b', 'c', 'e', 0}));
  EXPECT_EQ(values(batch->lengths), (std::vector<int>{3, 2}));
  // Lengths count tokens before the shift, so each row has one target fewer: (3 - 1) + (2 - 1) =
  // 3, which leaves out the padding.
  EXPECT_EQ(countedTargets(batch->lengths), 3);
  EXPECT_FALSE(batches.next());

  // A one-token sample has nothing to predict, so the width is 0, yet the row and its length stay.
  // The batch size of 4 is not filled up.
  LoRABatchIterator single({"x"}, 4, tokenizer, false);
  batch = single.next();
  EXPECT_EQ(batch->inputs.shape(), (mx::Shape{1, 0}));
  EXPECT_EQ(batch->targets.shape(), (mx::Shape{1, 0}));
  EXPECT_EQ(values(batch->lengths), (std::vector<int>{1}));
  EXPECT_EQ(countedTargets(batch->lengths), 0);
}

TEST(LoRADataTest, EvaluationMakesOnePassAndTrainingReshufflesForever) {
  test_support::ControlTokenizer tokenizer({});
  const Samples samples = {"a", "b", "c", "d", "e"};
  LoRABatchIterator evaluation(samples, 2, tokenizer, false);
  std::vector<int> sizes;
  while (auto batch = evaluation.next()) sizes.push_back(batch->inputs.shape(0));
  EXPECT_EQ(sizes, (std::vector<int>{2, 2, 1}));

  // Samples told apart by their lengths: every pass holds each once.
  LoRABatchIterator training({"a", "bb", "ccc", "dddd", "eeeee"}, 2, tokenizer, true);
  for (int pass = 0; pass < 3; ++pass) {
    std::multiset<int> seen;
    // The short batch closes each pass; it is neither dropped nor topped up from the next one.
    for (int expected : {2, 2, 1}) {
      auto batch = training.next();
      ASSERT_TRUE(batch);
      ASSERT_EQ(batch->inputs.shape(0), expected);
      for (int length : values(batch->lengths)) seen.insert(length);
    }
    EXPECT_EQ(seen, (std::multiset<int>{1, 2, 3, 4, 5}));
  }
  EXPECT_THROW(LoRABatchIterator({}, 2, tokenizer, true), std::invalid_argument);
  EXPECT_THROW(LoRABatchIterator(samples, 0, tokenizer, false), std::invalid_argument);
}

TEST(LoRADataTest, SequencesLongerThan2048TokensAreReported) {
  test_support::ControlTokenizer tokenizer({});
  for (std::size_t length : {2048u, 2049u}) {
    // Building the iterator happens before the capture starts, so the warning has to come from
    // next().
    LoRABatchIterator batches({std::string(length, 'a'), "b"}, 2, tokenizer, false);
    testing::internal::CaptureStdout();
    auto batch = batches.next();
    const auto output = testing::internal::GetCapturedStdout();
    // The long sample is not cut: 2049 tokens still give a width of 2048. Exactly 2048 tokens stay
    // silent.
    EXPECT_EQ(batch->inputs.shape(1), static_cast<int>(length) - 1);
    EXPECT_EQ(output, length > 2048 ? "[WARNING] Some sequences are longer than 2048 tokens.\n"
                                      "Consider pre-splitting your data to save memory.\n"
                                    : "");
  }
}

}  // namespace
