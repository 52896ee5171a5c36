/*
 * Reads training text from files and serves it as padded token batches. loadLoRAData finds a file
 * by data set name or takes its path, splits it into lines and keeps the usable samples.
 * LoRABatchIterator walks over those samples through an index table, reshuffled on each pass in
 * training and gone through once in order otherwise. Each batch carries inputs, targets moved by
 * one token and the row lengths, from which countedTargets works out how many targets are real
 * rather than padding.
 */
#include "VantrelCommon/lora/LoRAData.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <utility>

#include "json/Decoder.h"
#include "json/Parse.h"

namespace VantrelCommon {

namespace {

// The cast comes before the shift because 1 << 32 does not fit a 32-bit int; the limit is 4 GiB.
constexpr std::size_t kDataFileLimit = std::size_t(1) << 32;
constexpr std::size_t kLongSequence = 2048;

// One JSON line: only "text" is read.
struct Line {
  // Stays empty when the object has no "text", and the line then adds no sample.
  std::optional<std::string> text;
  static Line decode(const json::Decoder& decoder) {
    return {decoder.container().optional<std::string>("text")};
  }
};

// The text split at every line feed, vertical tab, form feed, carriage return, next line
// (U+0085), line separator (U+2028) and paragraph separator (U+2029).
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  auto cut = [&](std::size_t width) {
    // Takes the piece before the separator and then steps over its bytes, so separators never end
    // up in a line.
    lines.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  };
  while (i < text.size()) {
    // Unsigned, because a plain char may be signed and would then never equal 0xC2 or 0xE2.
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) {
      // Gives 0 past the end, so a multi-byte separator cut off by the end of the text matches
      // nothing and is kept as text.
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    // A "\r\n" pair cuts twice: "a\r\nb" gives "a", "" and "b". The caller drops the empty line in
    // both file formats.
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      cut(1);
    } else if (c == 0xC2 && next(1) == 0x85) {
      cut(2);
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      cut(3);
    } else {
      ++i;
    }
  }
  // The rest is added even when empty, so an empty text gives one empty line.
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

std::string percentEncodedPath(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, unsigned so that c >> 4 stays within 0 to 15. A space becomes %20, and '%'
  // itself becomes %25 because it is not in the allowed set.
  for (unsigned char c : path.string()) {
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (allowed) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

LoRADataError LoRADataError::fileNotFound(const std::filesystem::path& directory,
                                          const std::string& name) {
  return LoRADataError(Kind::fileNotFound, "Could not find data file '" + name +
                                               "' in directory '" + percentEncodedPath(directory) +
                                               "'.");
}

LoRADataError LoRADataError::unknownType(const std::filesystem::path& file) {
  return LoRADataError(Kind::unknownType,
                       "Unable to load data file, unknown type: " + file.string());
}

LoRADataError LoRADataError::invalidName(const std::string& name) {
  return LoRADataError(Kind::invalidName, "Invalid data set name '" + name + "'.");
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& directory,
                                      const std::string& name) {
  // The name is one plain file name without its extension; the ".." test also refuses names such
  // as "a..b".
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    throw LoRADataError::invalidName(name);
  }
  // The order matters when both files exist: the .jsonl file is taken and the .txt file ignored.
  for (const char* extension : {"jsonl", "txt"}) {
    const auto file = directory / (name + "." + extension);
    if (std::filesystem::exists(file)) return loadLoRAData(file);
  }
  throw LoRADataError::fileNotFound(directory, name);
}

std::vector<std::string> loadLoRAData(const std::filesystem::path& file) {
  const auto extension = file.extension().string();
  // The comparison is case-sensitive, so ".TXT" is an unknown type, and it is refused before the
  // file is read.
  if (extension != ".jsonl" && extension != ".txt") throw LoRADataError::unknownType(file);
  const auto lines = splitLines(json::readFile(file, kDataFileLimit));
  std::vector<std::string> samples;
  for (const auto& line : lines) {
    if (extension == ".txt") {
      if (!line.empty()) samples.push_back(line);
    } else if (line.starts_with("{")) {
      // Lines that do not start with '{', even by a leading space, are skipped, while one that
      // starts so and fails to decode ends the whole load. An empty "text" is kept as a sample,
      // unlike an empty line of a .txt file.
      if (auto text = json::decode<Line>(line).text) samples.push_back(std::move(*text));
    }
  }
  return samples;
}

LoRABatchIterator::LoRABatchIterator(std::vector<std::string> dataset, int batchSize,
                                     const Tokenizer& tokenizer, bool train)
    : dataset(std::move(dataset)), batchSize(batchSize), tokenizer(tokenizer), train(train) {
  if (batchSize < 1) {
    throw std::invalid_argument("LoRA batch size must be at least 1, got " +
                                std::to_string(batchSize));
  }
  // Without samples, a training iterator would return batches of zero rows forever, since next()
  // never ends in training.
  if (train && this->dataset.empty()) {
    throw std::invalid_argument("LoRA training needs at least one sample");
  }
  indices.resize(this->dataset.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  if (train) shuffle();
}

void LoRABatchIterator::shuffle() {
  std::random_device source;
  // A Fisher-Yates shuffle: position i swaps with a random one from i to the end. Writing i + 1 <
  // size avoids the wrap-around of size - 1 on an empty table.
  for (std::size_t i = 0; i + 1 < indices.size(); ++i) {
    std::uniform_int_distribution<std::size_t> draw(i, indices.size() - 1);
    std::swap(indices[i], indices[draw(source)]);
  }
}

std::optional<LoRABatch> LoRABatchIterator::next() {
  if (index >= indices.size()) {
    // The index is not reset here, so further calls keep returning nullopt.
    if (!train) return std::nullopt;
    shuffle();
    index = 0;
  }
  // The last batch of a pass may be short: 10 samples with batch size 4 give 4, 4 and 2 rows. A
  // batch never spans two passes.
  const std::size_t end = std::min(index + static_cast<std::size_t>(batchSize), indices.size());
  std::vector<std::vector<std::int64_t>> rows;
  std::size_t longest = 0;
  for (std::size_t i = index; i < end; ++i) {
    rows.push_back(tokenizer.get().encode(dataset[indices[i]]));
    longest = std::max(longest, rows.back().size());
  }
  // A warning alone: the rows are neither cut nor dropped.
  if (longest > kLongSequence) {
    std::fputs(
        "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data "
        "to save memory.\n",
        stdout);
    std::fflush(stdout);
  }
  const int B = static_cast<int>(rows.size()), L = static_cast<int>(longest);
  // Zero-filled up to the longest row, so copying each row to r * longest leaves its padding on
  // the right.
  std::vector<std::int32_t> padded(rows.size() * longest, 0);
  std::vector<std::int32_t> lengths;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::copy(rows[r].begin(), rows[r].end(),
              padded.begin() + static_cast<std::ptrdiff_t>(r * longest));
    lengths.push_back(static_cast<std::int32_t>(rows[r].size()));
  }
  // Moved on after encoding, so if the tokenizer throws, the next call tries the same samples
  // again.
  index = end;
  const mx::array batch(padded.begin(), {B, L}, mx::int32);
  // Rows {5, 6, 7} and {8, 9} give inputs {5, 6}, {8, 9}, targets {6, 7}, {9, 0} and lengths 3, 2.
  // The max and min keep the slices valid for L of 0 or 1, where both come out with no columns.
  return LoRABatch{mx::slice(batch, {0, 0}, {B, std::max(L - 1, 0)}),
                   mx::slice(batch, {0, std::min(L, 1)}, {B, L}),
                   mx::array(lengths.begin(), {B}, mx::int32)};
}

int countedTargets(const mx::array& lengths) {
  auto host = mx::astype(lengths, mx::int32);
  // Must run before data() is read, since astype only describes the conversion.
  mx::eval(host);
  int total = 0;
  const auto* data = host.data<std::int32_t>();
  // A row of n tokens has n - 1 targets: lengths 3 and 2 give 2 + 1 = 3, and an empty row adds 0
  // instead of -1.
  for (std::size_t i = 0; i < host.size(); ++i) total += std::max(data[i] - 1, 0);
  return total;
}

}  // namespace VantrelCommon
