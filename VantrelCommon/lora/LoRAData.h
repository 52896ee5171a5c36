#pragma once

// LoRA training data: samples read from JSON-lines or text files, and the batches of token ids
// made from them (inputs, targets shifted by one position, true row lengths).

#include <mlx/array.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace VantrelCommon {

namespace mx = mlx::core;

class LoRADataError : public std::runtime_error {
 public:
  enum class Kind {
    fileNotFound,  // neither name.jsonl nor name.txt in the directory
    unknownType,   // a file whose extension is neither "jsonl" nor "txt"
    invalidName,   // a data-set name that would leave the directory
  };

  static LoRADataError fileNotFound(const std::filesystem::path& directory,
                                    const std::string& name);
  static LoRADataError unknownType(const std::filesystem::path& file);
  static LoRADataError invalidName(const std::string& name);

  Kind kind() const { return kind_; }

 private:
  LoRADataError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

// A path with the characters a URL path may not hold written as %XX (a space as %20).
std::string percentEncodedPath(const std::filesystem::path& path);

// name.jsonl, else name.txt, in the directory. The name must not hold a path separator or "..".
std::vector<std::string> loadLoRAData(const std::filesystem::path& directory,
                                      const std::string& name);
// "jsonl": the "text" of every line that starts with "{" (a line that does not decode ends the
// load with the decoder's error); "txt": every non-empty line as written. Lines end at every
// Unicode line or paragraph separator.
std::vector<std::string> loadLoRAData(const std::filesystem::path& file);

// One batch: inputs and targets [B, L−1] int32 (rows padded with id 0 to the longest row of the
// batch, targets one position on) and lengths [B] int32 (each row's token count).
struct LoRABatch {
  mx::array inputs;
  mx::array targets;
  mx::array lengths;
};

// Training mode shuffles (Fisher–Yates over the operating system's random source) and starts a
// new pass after the last batch of one, forever; otherwise one pass in dataset order. Samples
// are tokenized again each time they are put into a batch.
class LoRABatchIterator {
 public:
  // batchSize must be at least 1, and a training iterator needs a sample (std::invalid_argument).
  LoRABatchIterator(std::vector<std::string> dataset, int batchSize, const Tokenizer& tokenizer,
                    bool train);

  std::optional<LoRABatch> next();

  std::vector<std::string> dataset;
  int batchSize;
  std::reference_wrapper<const Tokenizer> tokenizer;
  bool train;
  std::vector<std::size_t> indices;
  std::size_t index = 0;

 private:
  void shuffle();
};

// The targets of a batch that count: Σ max(length − 1, 0) over its rows.
int countedTargets(const mx::array& lengths);

}  // namespace VantrelCommon
