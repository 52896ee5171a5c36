#pragma once

// Reads a list of safetensors files into one dictionary of arrays and one metadata dictionary,
// in parallel even for a single large file: each file's header gives the byte size of every
// tensor, large files are cut into groups of tensors of about equal size, and every group of
// every file is loaded and evaluated as one work item. Every header is checked against its file
// before any tensor byte is read.

#include <mlx/array.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "VantrelCommon/load/SafetensorsHeader.h"
#include "runtime/ThreadPool.h"

namespace VantrelCommon {

// Work items are never planned below this size (256 MiB).
inline constexpr std::int64_t kMinSafetensorsWorkItemBytes = 268435456;

// The active processor count raised to at least 4 and lowered to at most 16.
int safetensorsWorkerCount(int activeProcessorCount);

// Half-open index ranges [first, second) covering the byte counts in order, at most `parts` of
// them, each closing once its running sum reaches the next equal share of the total.
std::vector<std::pair<std::size_t, std::size_t>> partitionBalanced(
    std::span<const std::int64_t> byteCounts, int parts);

// One unit of parallel work: a file (its position in the list) and the tensors to load from it;
// absent names mean the whole file.
struct SafetensorsWorkItem {
  std::size_t file = 0;
  std::optional<std::vector<std::string>> names;
  bool operator==(const SafetensorsWorkItem&) const = default;
};

// The work items for files whose spans (in data order) are known, or absent when the header
// could not be used.
std::vector<SafetensorsWorkItem> planSafetensorsWorkItems(
    const std::vector<std::optional<std::vector<SafetensorSpan>>>& spans, int workerCount);

using SafetensorsArrays = std::unordered_map<std::string, mlx::core::array>;
using SafetensorsMetadata = std::unordered_map<std::string, std::string>;

// Loads and evaluates every tensor of the files on the pool's workers and the calling thread.
// A name in several files takes the latest file's value; the metadata is the first non-empty
// one in file order. Throws the first error a work item recorded (SafetensorsError for a file
// that cannot be read safely), after every work item has finished. Blocks the caller.
std::pair<SafetensorsArrays, SafetensorsMetadata> loadSafetensorsConcurrently(
    const std::vector<std::filesystem::path>& files,
    runtime::ThreadPool& pool = runtime::ThreadPool::shared());

// The loading step alone, for a plan of one's own (every item's file must be in files).
std::pair<SafetensorsArrays, SafetensorsMetadata> loadSafetensorsWorkItems(
    const std::vector<std::filesystem::path>& files, const std::vector<SafetensorsWorkItem>& items,
    runtime::ThreadPool& pool = runtime::ThreadPool::shared());

// Reads one tiny tensor through the array framework, so that the threads it reads tensor data
// with (started at its first read, and never again) exist before the first model loads: the
// framework cannot survive a thread of them that fails to start (it hangs or ends the process).
// Call once at start-up, before any request.
void startTensorReaders();

}  // namespace VantrelCommon
