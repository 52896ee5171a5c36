/*
 * Tests how safetensors files are divided into work items, how their headers are read and checked,
 * and how the items are loaded on several threads and merged. The planning tests use made-up
 * tensor spans, so gigabyte sizes need no disk space. The header tests write small files, some
 * with a false length field, or build the bytes in memory. The loading tests take MLX's own
 * sequential loader as the reference, then check which file wins for a repeated name, which
 * metadata is kept and what the errors say.
 */
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstring>

#include "json/ParseError.h"
#include "support/TemporaryDirectory.h"

using namespace VantrelCommon;
using loadtest::TemporaryDirectory;
using loadtest::writeSafetensors;
namespace mx = mlx::core;

namespace {

constexpr std::int64_t MiB = 1024 * 1024;

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(PartitionBalancedTest, Cases) {
  struct Case {
    std::vector<std::int64_t> counts;
    int parts;
    Ranges expected;
  };
  // Each range is a half-open pair of indices, and together they cover the counts in order. With
  // {3, 1, 1, 3} in two parts the total is 8, so each part should get 4, and the cut falls after 3
  // + 1, at index 2. Counts that are all zero give nothing to balance and stay in one range.
  const Case cases[] = {
      {{}, 4, {}},
      {{5, 5, 5}, 1, {{0, 3}}},
      {{0, 0, 0}, 3, {{0, 3}}},
      {{1, 1, 1, 1}, 2, {{0, 2}, {2, 4}}},
      {{1, 1, 1, 1, 1, 1, 1, 1},
       8,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}}},
      {{100, 1, 1}, 3, {{0, 1}, {1, 2}, {2, 3}}},
      // One very large tensor closes a single range: fewer ranges than parts.
      {{1, 1, 100}, 3, {{0, 3}}},
      {{3, 1, 1, 3}, 2, {{0, 2}, {2, 4}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(partitionBalanced(c.counts, c.parts), c.expected) << "parts " << c.parts;
  }
}

TEST(PartitionBalancedTest, HugeCountsDoNotOverflow) {
  // The two counts add up to 2^63 - 2, which just fits in 64 signed bits. Multiplying that sum by
  // the number of parts would not fit, so the arithmetic inside has to avoid such a product.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_EQ(partitionBalanced(std::vector<std::int64_t>{big, big}, 2), (Ranges{{0, 1}, {1, 2}}));
}

std::vector<SafetensorSpan> equalSpans(int count, std::int64_t bytes, const std::string& prefix) {
  std::vector<SafetensorSpan> spans;
  for (int i = 0; i < count; ++i) spans.push_back({prefix + std::to_string(i), bytes});
  return spans;
}

std::vector<std::size_t> namesPerItem(const std::vector<SafetensorsWorkItem>& items) {
  std::vector<std::size_t> counts;
  // An item without a name list stands for a whole file and is counted as 0, which keeps it apart
  // from an item that names its tensors.
  for (const auto& item : items) counts.push_back(item.names ? item.names->size() : 0);
  return counts;
}

TEST(SafetensorsPlanningTest, WorkerCountIsClamped) {
  // The result is kept between 4 and 16: 1 and 2 are raised, 64 is lowered and 8 passes through.
  EXPECT_EQ(safetensorsWorkerCount(1), 4);
  EXPECT_EQ(safetensorsWorkerCount(2), 4);
  EXPECT_EQ(safetensorsWorkerCount(8), 8);
  EXPECT_EQ(safetensorsWorkerCount(64), 16);
}

TEST(SafetensorsPlanningTest, OneLargeFileIsSplitByTheWorkerCount) {
  // 4 GiB in eight tensors of 512 MiB.
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans{equalSpans(8, 512 * MiB, "t")};
  // Eight workers give a target of 4 GiB / 8 = 512 MiB, which is exactly one tensor per item.
  auto eight = planSafetensorsWorkItems(spans, safetensorsWorkerCount(8));
  EXPECT_EQ(namesPerItem(eight), (std::vector<std::size_t>(8, 1)));
  EXPECT_EQ(eight[3], (SafetensorsWorkItem{0, std::vector<std::string>{"t3"}}));

  // An input of 2 is raised to four workers, so the target becomes 1 GiB and each item takes two
  // neighbouring tensors.
  auto four = planSafetensorsWorkItems(spans, safetensorsWorkerCount(2));
  EXPECT_EQ(namesPerItem(four), (std::vector<std::size_t>(4, 2)));
  EXPECT_EQ(four[1], (SafetensorsWorkItem{0, std::vector<std::string>{"t2", "t3"}}));
}

TEST(SafetensorsPlanningTest, SmallFilesStayWholeAndUnusableHeadersLoadWhole) {
  // The position in this vector is the file index that appears in the items. A missing span list
  // and an empty one both lead to an item without names, so that file is loaded whole.
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans{
      equalSpans(3, 100 * MiB, "a"), std::nullopt, std::vector<SafetensorSpan>{},
      equalSpans(2, 10, "b")};
  auto items = planSafetensorsWorkItems(spans, 8);
  ASSERT_EQ(items.size(), 4u);
  // The total is about 300 MiB, so an eighth of it is under 38 MiB, less than one of these
  // tensors. The file still stays in one item, which shows that the target is not simply the total
  // divided by the workers.
  EXPECT_EQ(items[0], (SafetensorsWorkItem{0, std::vector<std::string>{"a0", "a1", "a2"}}));
  EXPECT_EQ(items[1], (SafetensorsWorkItem{1, std::nullopt}));
  EXPECT_EQ(items[2], (SafetensorsWorkItem{2, std::nullopt}));
  EXPECT_EQ(items[3], (SafetensorsWorkItem{3, std::vector<std::string>{"b0", "b1"}}));
}

TEST(SafetensorsPlanningTest, ShardsShareTheTargetOfTheWholeModel) {
  // Two files of 1 GiB each with 8 workers: target 256 MiB, so four pieces per file.
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans{equalSpans(8, 128 * MiB, "a"),
                                                                equalSpans(8, 128 * MiB, "b")};
  auto items = planSafetensorsWorkItems(spans, 8);
  EXPECT_EQ(namesPerItem(items), (std::vector<std::size_t>(8, 2)));
  // Items are grouped by file in file order: items 0 to 3 belong to the first file, so item 4 is
  // the first of the second.
  EXPECT_EQ(items[4].file, 1u);
}

// A header with tensors named by their [begin, end) offsets, as F32 vectors.
std::string header(const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>& entries,
                   const std::string& extra = "") {
  std::string text = "{";
  for (const auto& [name, begin, end] : entries) {
    // A text longer than the opening brace already holds an entry, so a comma is due before the
    // next one.
    if (text.size() > 1) text += ",";
    // One U8 element takes one byte, so the length of the range is also the right shape.
    text += "\"" + name + "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(end - begin) +
            "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(end) + "]}";
  }
  // The extra text is appended as it is and must bring its own leading comma when entries come
  // before it.
  return text + extra + "}";
}

TEST(SafetensorSpansTest, SpansComeInDataOrderWithoutTheMetadata) {
  TemporaryDirectory dir;
  writeSafetensors(dir / "a.safetensors",
                   header({{"late", 6, 10}, {"early", 0, 2}, {"middle", 2, 6}},
                          ",\"__metadata__\":{\"format\":\"mlx\"}"),
                   std::string(10, 'x'));
  // The expected order follows the begin offsets 0, 2 and 6. It differs both from the order in the
  // header and from the alphabetical one, which would put "late" before "middle", so neither can
  // pass by accident. The sizes are end minus begin, as in 10 - 6 = 4.
  EXPECT_EQ(readSafetensorSpans(dir / "a.safetensors"),
            (std::vector<SafetensorSpan>{{"early", 2}, {"middle", 4}, {"late", 4}}));
}

TEST(SafetensorSpansTest, UnusableHeadersAreMalformed) {
  TemporaryDirectory dir;
  struct Case {
    const char* what;
    std::string header;
    // When set, this goes into the file as the header length in place of the real one, so the
    // length checks can be reached with a harmless header.
    std::optional<std::uint64_t> lengthField;
  };
  // The value 536870913 is 512 * 1024 * 1024 + 1, one byte over the limit. The length 1000 is
  // within that limit but exceeds what the small file holds.
  const Case cases[] = {
      {"length 0", "{}", 0},
      {"length above 512 MiB", "{}", std::uint64_t{536870913}},
      {"length beyond the file", "{}", 1000},
      {"no data_offsets", R"({"a":{"dtype":"U8","shape":[1]}})", std::nullopt},
      {"empty entry", R"({"a":{}})", std::nullopt},
      {"end before begin", R"({"a":{"data_offsets":[4,2]}})", std::nullopt},
      {"three offsets", R"({"a":{"data_offsets":[0,1,2]}})", std::nullopt},
      {"fractional offsets", R"({"a":{"data_offsets":[0,1.5]}})", std::nullopt},
      {"top level array", "[1,2]", std::nullopt},
  };
  for (const auto& c : cases) {
    writeSafetensors(dir / "m.safetensors", c.header, std::string(16, 'x'), c.lengthField);
    EXPECT_THROW(readSafetensorSpans(dir / "m.safetensors"), SafetensorsMalformed) << c.what;
  }
  loadtest::writeFile(dir / "short.safetensors", "abc");
  // Three bytes cannot hold the 8-byte length field that opens the format.
  EXPECT_THROW(readSafetensorSpans(dir / "short.safetensors"), SafetensorsMalformed);
  writeSafetensors(dir / "bad.safetensors", "{nope", "");
  // The kinds of failure keep their own exception types: broken JSON text gives a parse error, a
  // file that is not there a system error, and a bad length or bad offsets SafetensorsMalformed.
  EXPECT_THROW(readSafetensorSpans(dir / "bad.safetensors"), json::ParseError);
  EXPECT_THROW(readSafetensorSpans(dir / "absent.safetensors"), std::system_error);
}

TEST(SafetensorsHeaderProblemTest, EntriesMustLieInsideTheFileWithTheirExactSize) {
  struct Case {
    std::string header;
    std::size_t dataBytes;
    std::string problem;  // a fragment of the problem; empty for none
  };
  // The range has to match dtype and shape exactly: four F32 values need 16 bytes, so [0,8] is
  // refused even though it lies inside the data. A shape with a zero dimension needs no bytes, so
  // the empty range [8,8] at the very end is accepted. The three dimensions of 2147483647 multiply
  // to about 2^93, far beyond 64 bits, and still have to be reported as a size mismatch.
  const Case cases[] = {
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8, ""},
      {R"({"a":{"dtype":"F32","shape":[0,5],"data_offsets":[8,8]}})", 8, ""},
      {R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", 8, "truncated"},
      {R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,8]}})", 8, "need 16"},
      {R"({"a":{"dtype":"Q4","shape":[2],"data_offsets":[0,1]}})", 8, "unknown dtype"},
      {R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", 8, "invalid shape"},
      {R"({"a":{"dtype":"U8","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,1]}})", 8,
       "need"},
      {R"({"a":{"dtype":"U8","data_offsets":[0,1]}})", 8, "no shape"},
      {R"({"a":{"shape":[1],"data_offsets":[0,1]}})", 8, "no dtype"},
      {R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,9223372036854775807]}})", 8,
       "truncated"},
      {R"({"__metadata__":{"n":1}})", 0, "metadata"},
  };
  for (const auto& c : cases) {
    std::string bytes(8, '\0');
    // The length field is 8 bytes, little-endian, and only its lowest byte is set. This works
    // while a header is shorter than 256 bytes, so a longer case would need the next byte as well.
    bytes[0] = static_cast<char>(c.header.size());
    bytes += c.header + std::string(c.dataBytes, '\0');
    auto parsed = parseSafetensorsHeader(bytes, bytes.size());
    auto problem = safetensorsHeaderProblem(parsed);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.header;
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.header << " gave: " << problem;
    }
  }
}

mx::array randomArray(mx::Dtype dtype, mx::Shape shape, std::uint64_t seed) {
  // The fixed key makes the values the same in each run. A scale of 4 spreads them widely enough
  // that a cast to an integer type leaves more than zeros.
  auto values = mx::random::normal(shape, mx::float32, 0.0f, 4.0f, mx::random::key(seed));
  return mx::astype(values, dtype);
}

void expectBitwiseEqual(const mx::array& a, const mx::array& b, const std::string& name) {
  ASSERT_EQ(a.dtype(), b.dtype()) << name;
  ASSERT_EQ(a.shape(), b.shape()) << name;
  // The comparison reads nbytes straight from the buffer, so the elements have to lie in row order
  // without gaps, which contiguous() provides.
  auto ca = mx::contiguous(a);
  auto cb = mx::contiguous(b);
  // MLX arrays are lazy, so they must be evaluated before data() can be read.
  mx::eval({ca, cb});
  // Comparing bytes is stricter than comparing values: 0.0 and -0.0 differ, while equal NaN
  // patterns match.
  ASSERT_EQ(std::memcmp(ca.data<char>(), cb.data<char>(), ca.nbytes()), 0) << name;
}

TEST(LoadSafetensorsConcurrentlyTest, ParallelLoadEqualsSequentialLoadBitForBit) {
  TemporaryDirectory dir;
  const mx::Dtype dtypes[] = {mx::float32, mx::bfloat16, mx::float16, mx::int8, mx::uint32};
  std::vector<std::filesystem::path> files;
  for (int f = 0; f < 3; ++f) {
    std::unordered_map<std::string, mx::array> arrays;
    for (int t = 0; t < 12; ++t) {
      // Shapes grow with t so that tensors differ in size, and the seed 100 * f + t is unique
      // because t stays below 12. The names contain the file number, so the three files share none
      // and the merge yields 36 tensors.
      arrays.insert({"layers." + std::to_string(f) + "." + std::to_string(t),
                     randomArray(dtypes[t % 5], {7 + t, 33}, 100 * f + t)});
    }
    files.push_back(dir / ("model-0000" + std::to_string(f) + ".safetensors"));
    mx::save_safetensors(files.back().string(), arrays, {{"format", "mlx"}});
  }

  SafetensorsArrays sequential;
  for (const auto& file : files) {
    auto [arrays, metadata] = mx::load_safetensors(file.string(), mx::Device::cpu);
    // The reference is merged with the rule expected of the parallel loader: a later file replaces
    // an earlier one.
    for (auto& [name, array] : arrays) sequential.insert_or_assign(name, array);
  }

  auto [parallel, metadata] = loadSafetensorsConcurrently(files);
  EXPECT_EQ(metadata, (SafetensorsMetadata{{"format", "mlx"}}));
  ASSERT_EQ(parallel.size(), sequential.size());
  for (const auto& [name, array] : sequential) expectBitwiseEqual(parallel.at(name), array, name);

  // A plan that splits every file into single tensors loads the same values.
  std::vector<SafetensorsWorkItem> items;
  // The items are written by hand to bypass the planner, which could leave such small files whole.
  // Each file is then read by many items that share four threads.
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (const auto& span : readSafetensorSpans(files[f])) {
      // The number f refers to a position in the file list, so the same list in the same order
      // must be passed to the loader.
      items.push_back({f, std::vector<std::string>{span.name}});
    }
  }
  runtime::ThreadPool pool(4);
  auto [split, splitMetadata] = loadSafetensorsWorkItems(files, items, pool);
  ASSERT_EQ(split.size(), sequential.size());
  for (const auto& [name, array] : sequential) expectBitwiseEqual(split.at(name), array, name);
}

TEST(LoadSafetensorsConcurrentlyTest, LaterFilesWinAndTheFirstNonEmptyMetadataIsKept) {
  TemporaryDirectory dir;
  mx::save_safetensors((dir / "a.safetensors").string(),
                       {{"shared", mx::array({1.0f})}, {"onlyA", mx::array({2.0f})}});
  mx::save_safetensors((dir / "b.safetensors").string(), {{"shared", mx::array({3.0f})}},
                       {{"format", "b"}});
  mx::save_safetensors((dir / "c.safetensors").string(), {{"onlyC", mx::array({4.0f})}},
                       {{"format", "c"}});
  auto [arrays, metadata] = loadSafetensorsConcurrently(
      {dir / "a.safetensors", dir / "b.safetensors", dir / "c.safetensors"});
  EXPECT_EQ(arrays.size(), 3u);
  // The value comes from the second file, which replaces the 1.0 of the first.
  EXPECT_EQ(arrays.at("shared").item<float>(), 3.0f);
  // The first file has no metadata and is passed over, the second supplies it, and the third
  // cannot replace it.
  EXPECT_EQ(metadata, (SafetensorsMetadata{{"format", "b"}}));
}

TEST(LoadSafetensorsConcurrentlyTest, NoFilesGiveNothing) {
  auto [arrays, metadata] = loadSafetensorsConcurrently({});
  EXPECT_TRUE(arrays.empty());
  EXPECT_TRUE(metadata.empty());
}

TEST(LoadSafetensorsConcurrentlyTest, FilesThatCannotBeReadSafelyFailWithTheirCause) {
  TemporaryDirectory dir;
  mx::save_safetensors((dir / "good.safetensors").string(), {{"w", mx::array({1.0f, 2.0f})}});
  // A tensor whose data would lie past the end of the file, as in a truncated download.
  writeSafetensors(dir / "truncated.safetensors",
                   R"({"w2":{"dtype":"F32","shape":[1024],"data_offsets":[0,4096]}})",
                   std::string(16, '\0'));
  writeSafetensors(dir / "zero.safetensors", "{}", "", 0);

  struct Case {
    const char* file;
    const char* fragment;
  };
  // The three files fail at different points: one has a tensor range that exceeds its data, one
  // has a length field of 0, and one cannot be opened.
  const Case cases[] = {
      {"truncated.safetensors", "beyond the file's 16 data bytes (truncated or corrupt file?)"},
      {"zero.safetensors", "header length 0 is out of range"},
      {"absent.safetensors", "cannot be read (No such file or directory)"},
  };
  for (const auto& c : cases) {
    try {
      // A good file comes first, so the call has to fail as a whole even though part of the work
      // can succeed.
      loadSafetensorsConcurrently({dir / "good.safetensors", dir / c.file});
      FAIL() << c.file;
    } catch (const SafetensorsError& e) {
      // The quote stands directly before the file name, so the message has to give the bare name.
      // A full path would have a slash in that place.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.file + "': "), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
}

TEST(LoadSafetensorsConcurrentlyTest, SeveralFailingItemsThrowOneError) {
  TemporaryDirectory dir;
  writeSafetensors(dir / "a.safetensors", "{}", "", 0);
  writeSafetensors(dir / "b.safetensors", "{}", "", 0);
  // Both files are faulty, and the test accepts the error of either one, so it does not depend on
  // which thread fails first.
  EXPECT_THROW(loadSafetensorsConcurrently({dir / "a.safetensors", dir / "b.safetensors"}),
               SafetensorsError);
}

}  // namespace
