/*
 * Loads tensors from many safetensors files at once. Each header is first read and checked in
 * sequence on the calling thread, giving either tensor sizes or a problem text. The sizes are cut
 * into work items, and each item opens its file again, keeps its own tensors and evaluates them on
 * the pool. Results gather per file under one lock and are merged in file order once the items
 * have ended, so thread timing does not decide which duplicate name wins. The same reader class
 * also serves a tiny in-memory file that warms up the framework.
 */
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"

#include <mlx/io.h>
#include <mlx/io/load.h>
#include <mlx/transforms.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "json/ParseError.h"
#include "runtime/FileDescriptor.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

__extension__ using Int128 = __int128;

// The framework's reader over a file this loader opened. Reads at an offset may run on several
// threads at once.
class OpenFileReader final : public mx::io::Reader {
 public:
  OpenFileReader(runtime::FileDescriptor fd, std::string label)
      : fd_(std::move(fd)), label_(std::move(label)) {}

  bool is_open() const override { return fd_.valid(); }
  bool good() const override { return fd_.valid(); }
  size_t tell() override { return static_cast<size_t>(::lseek(fd_.get(), 0, SEEK_CUR)); }
  void seek(int64_t offset, std::ios_base::seekdir way) override {
    ::lseek(fd_.get(), offset,
            way == std::ios_base::beg   ? SEEK_SET
            : way == std::ios_base::end ? SEEK_END
                                        : SEEK_CUR);
  }
  // Sequential read built on the positioned one: the file position moves only after all n bytes
  // have arrived, so a read that throws leaves it where it was. The position is shared state, so
  // this form must not overlap with another sequential read or a seek on the same reader.
  void read(char* data, size_t n) override {
    const size_t at = tell();
    read(data, n, at);
    seek(static_cast<int64_t>(at + n), std::ios_base::beg);
  }
  // Uses pread, which neither uses nor moves the file position; that is what lets several threads
  // read through one descriptor.
  void read(char* data, size_t n, size_t offset) override {
    size_t done = 0;
    while (done < n) {
      const ssize_t got =
          ::pread(fd_.get(), data + done, n - done, static_cast<off_t>(offset + done));
      // A signal may interrupt the call before any byte arrives; the same range is then asked for
      // again.
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before n bytes, for instance because it shrank after its header
      // was checked, so it fails just like a read error instead of looping forever.
      if (got <= 0) {
        throw std::runtime_error("[read] Unable to read " + std::to_string(n) + " bytes from " +
                                 label());
      }
      done += static_cast<size_t>(got);
    }
  }
  std::string label() const override { return "file " + label_; }

 private:
  runtime::FileDescriptor fd_;
  std::string label_;
};

struct PlannedFile {
  std::optional<std::vector<SafetensorSpan>> spans;
  std::string problem;  // why the file must not be read; empty when it may
};

// Turns the expected failures into a problem text instead of throwing, so one bad file does not
// stop the planning of the others; the error surfaces when its work item runs. Spans stay absent
// whenever a problem is set. Exceptions of other types pass through to the caller.
PlannedFile planFile(const std::filesystem::path& file) {
  PlannedFile planned;
  try {
    auto header = readSafetensorsHeader(file);
    planned.problem = safetensorsHeaderProblem(header);
    if (planned.problem.empty()) planned.spans = safetensorSpans(header);
  } catch (const runtime::NotARegularFileError&) {
    planned.problem = "it is not a regular file";
  } catch (const std::system_error& e) {
    planned.problem = std::string("it cannot be read (") + e.code().message() + ")";
  } catch (const json::ParseError& e) {
    planned.problem = std::string("its header is not valid JSON (") + e.what() + ")";
  } catch (const SafetensorsMalformed& e) {
    planned.problem = e.what();
  }
  return planned;
}

// Shared by the work items of one load. Both vectors are sized up front and indexed by file
// position, so items only fill slots and never resize them; writes to the slots happen under the
// lock.
struct ConcurrentLoadState {
  explicit ConcurrentLoadState(std::size_t files) : perFile(files), perFileMetadata(files) {}
  std::mutex lock;
  std::vector<SafetensorsArrays> perFile;
  std::vector<SafetensorsMetadata> perFileMetadata;
  std::exception_ptr firstError;

  void record(std::exception_ptr error) {
    std::lock_guard guard(lock);
    // First in time, not in file order: later errors are dropped.
    if (!firstError) firstError = std::move(error);
  }
};

}  // namespace

int safetensorsWorkerCount(int activeProcessorCount) {
  return std::clamp(activeProcessorCount, 4, 16);
}

// Closes at most one range per element, so a huge element can use up several shares and leave
// fewer ranges than parts. Counts {1, 1, 10} with 3 parts have shares ending at 4 and 8; the sum
// reaches 4 only at the last element, giving the single range [0, 3). Counts {10, 1, 1} give three
// ranges of one element each.
std::vector<std::pair<std::size_t, std::size_t>> partitionBalanced(
    std::span<const std::int64_t> byteCounts, int parts) {
  const std::size_t n = byteCounts.size();
  if (n == 0) return {};
  Int128 total = 0;
  for (auto b : byteCounts) total += b;
  if (parts < 2 || total < 1) return {{0, n}};
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t start = 0;
  Int128 running = 0;
  int boundary = 1;
  for (std::size_t i = 0; i < n; ++i) {
    running += byteCounts[i];
    // Multiplying before dividing keeps rounding from adding up across boundaries. The last part
    // has no boundary of its own; whatever remains is closed after the loop.
    if (boundary < parts && running >= (total * boundary) / parts) {
      ranges.emplace_back(start, i + 1);
      start = i + 1;
      ++boundary;
    }
  }
  if (start < n) ranges.emplace_back(start, n);
  return ranges;
}

std::vector<SafetensorsWorkItem> planSafetensorsWorkItems(
    const std::vector<std::optional<std::vector<SafetensorSpan>>>& spans, int workerCount) {
  // Sums in 128 bits: the planning never overflows, whatever a header claims.
  Int128 total = 0;
  for (const auto& file : spans) {
    if (!file) continue;
    for (const auto& span : *file) total += span.byteCount;
  }
  // The lower bound also keeps the target above zero when no file has usable spans, so the
  // division further down is safe from a zero divisor. One 4 GiB file with 8 workers gives a 512
  // MiB target and up to 8 pieces.
  const Int128 target =
      std::max<Int128>(total / std::max(workerCount, 1), kMinSafetensorsWorkItemBytes);

  std::vector<SafetensorsWorkItem> items;
  for (std::size_t p = 0; p < spans.size(); ++p) {
    // A file without usable spans still gets an item, because that item is what reports its
    // problem, or delivers its metadata if it merely holds no tensors.
    if (!spans[p] || spans[p]->empty()) {
      items.push_back({p, std::nullopt});
      continue;
    }
    const auto& fileSpans = *spans[p];
    std::vector<std::int64_t> counts;
    Int128 fileBytes = 0;
    for (const auto& span : fileSpans) {
      counts.push_back(span.byteCount);
      fileBytes += span.byteCount;
    }
    // The quotient is rounded down, and a file smaller than the target gives 0, which the clamp
    // raises to one piece.
    const auto pieces = static_cast<int>(
        std::clamp<Int128>(fileBytes / target, 1, std::numeric_limits<int>::max()));
    for (auto [first, last] : partitionBalanced(counts, pieces)) {
      std::vector<std::string> names;
      for (auto i = first; i < last; ++i) names.push_back(fileSpans[i].name);
      items.push_back({p, std::move(names)});
    }
  }
  return items;
}

namespace {

std::pair<SafetensorsArrays, SafetensorsMetadata> loadPlanned(
    const std::vector<std::filesystem::path>& files, const std::vector<PlannedFile>& planned,
    const std::vector<SafetensorsWorkItem>& items, runtime::ThreadPool& pool) {
  ConcurrentLoadState state(files.size());
  pool.parallelFor(0, items.size(), [&](std::size_t index) {
    const auto& item = items[index];
    const auto& file = files[item.file];
    try {
      // Thrown inside the try block so that it is recorded like a read error while the other items
      // carry on.
      if (!planned[item.file].problem.empty()) {
        throw SafetensorsError(file, planned[item.file].problem);
      }
      // The file checked above, opened once more by this loader and not by the framework, which
      // would block on a named pipe put in its place meanwhile.
      auto [arrays, metadata] = mx::load_safetensors(
          std::make_shared<OpenFileReader>(runtime::openRegularFile(file), file.string()),
          mx::Device::cpu);
      if (item.names) {
        // The framework returns lazy arrays for the whole file. Dropping the unwanted ones before
        // evaluation means their bytes are not read by this item.
        const std::unordered_set<std::string> wanted(item.names->begin(), item.names->end());
        std::erase_if(arrays, [&](const auto& entry) { return !wanted.contains(entry.first); });
      }
      if (!arrays.empty()) {
        std::vector<mx::array> pending;
        pending.reserve(arrays.size());
        for (const auto& [name, array] : arrays) pending.push_back(array);
        // The tensor bytes are read here, before the lock is taken, so items wait for each other
        // only while storing results.
        mx::eval(pending);
      }
      std::lock_guard guard(state.lock);
      for (auto& [name, array] : arrays) state.perFile[item.file].insert_or_assign(name, array);
      // Items of the same file each store that file's metadata, so the slot is simply overwritten.
      state.perFileMetadata[item.file] = std::move(metadata);
    } catch (...) {
      state.record(std::current_exception());
    }
  });

  std::lock_guard guard(state.lock);
  if (state.firstError) std::rethrow_exception(state.firstError);
  SafetensorsArrays arrays;
  for (auto& fileArrays : state.perFile) {
    // Walking the files in list order makes a later file replace an equal name from an earlier
    // one.
    for (auto& [name, array] : fileArrays) arrays.insert_or_assign(name, std::move(array));
  }
  SafetensorsMetadata metadata;
  for (auto& fileMetadata : state.perFileMetadata) {
    if (!fileMetadata.empty()) {
      metadata = std::move(fileMetadata);
      break;
    }
  }
  return {std::move(arrays), std::move(metadata)};
}

}  // namespace

std::pair<SafetensorsArrays, SafetensorsMetadata> loadSafetensorsConcurrently(
    const std::vector<std::filesystem::path>& files, runtime::ThreadPool& pool) {
  std::vector<PlannedFile> planned;
  std::vector<std::optional<std::vector<SafetensorSpan>>> spans;
  for (const auto& file : files) {
    planned.push_back(planFile(file));
    spans.push_back(planned.back().spans);
  }
  // hardware_concurrency may return 0 when the count is unknown.
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto items = planSafetensorsWorkItems(spans, safetensorsWorkerCount(processors));
  return loadPlanned(files, planned, items, pool);
}

std::pair<SafetensorsArrays, SafetensorsMetadata> loadSafetensorsWorkItems(
    const std::vector<std::filesystem::path>& files, const std::vector<SafetensorsWorkItem>& items,
    runtime::ThreadPool& pool) {
  std::vector<PlannedFile> planned;
  // Only the problem texts matter here, since the plan is already given.
  for (const auto& file : files) planned.push_back(planFile(file));
  return loadPlanned(files, planned, items, pool);
}

void startTensorReaders() {
  std::string file = R"({"x":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})";
  // Spaces pad the JSON to 56 bytes; with the 8-byte length in front, the one data byte sits at
  // offset 64.
  file.resize(56, ' ');
  const std::uint64_t length = file.size();
  file.insert(0, reinterpret_cast<const char*>(&length), sizeof length);
  file.push_back('\x2a');
  runtime::FileDescriptor fd(::memfd_create("tensor-readers", MFD_CLOEXEC));
  // pwrite leaves the file position at 0, where the framework starts reading the header.
  if (!fd.valid() ||
      ::pwrite(fd.get(), file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
    throw std::system_error(errno, std::generic_category(), "tensor readers");
  auto [arrays, metadata] = mx::load_safetensors(
      std::make_shared<OpenFileReader>(std::move(fd), "tensor readers"), mx::Device::cpu);
  // Loading alone is lazy; evaluating is what makes the framework read tensor data.
  mx::eval(arrays.at("x"));
}

}  // namespace VantrelCommon
