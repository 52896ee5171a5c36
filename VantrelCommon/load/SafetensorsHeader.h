#pragma once

// The header of a safetensors file: an unsigned 64-bit little-endian length N, then N bytes of
// JSON (tensor name -> "dtype", "shape", "data_offsets"; an optional "__metadata__" object of
// text pairs), then the tensor data. Reading the tensors themselves is the array framework's
// job; this reads only the header, to plan parallel loading and to refuse a file whose
// entries point outside its data before any tensor byte is read.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VantrelCommon {

// One tensor of a header: its name and the byte length of its data.
struct SafetensorSpan {
  std::string name;
  std::int64_t byteCount = 0;
  bool operator==(const SafetensorSpan&) const = default;
};

// A header that cannot be used for planning; reason says why.
class SafetensorsMalformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A weight file that cannot be loaded safely; what() names the file and the cause.
class SafetensorsError : public std::runtime_error {
 public:
  SafetensorsError(const std::filesystem::path& file, const std::string& reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// Header lengths above this (512 MiB) are refused, as is a length of 0.
inline constexpr std::uint64_t kMaxSafetensorsHeaderLength = 536870912;

struct SafetensorsHeader {
  std::uint64_t fileSize = 0;
  std::uint64_t headerLength = 0;
  nlohmann::json entries;  // the header's top-level object

  // Bytes of tensor data after the header.
  std::uint64_t dataSize() const { return fileSize - 8 - headerLength; }
};

// Reads the header of an open file's first bytes. prefix holds at least the first
// min(fileSize, 8 + N) bytes. Throws SafetensorsMalformed for a short file, a length out of
// range or a top level that is not an object, and json::ParseError for bad JSON.
SafetensorsHeader parseSafetensorsHeader(std::string_view prefix, std::uint64_t fileSize);
// The same for a file on disk (reads at most 8 + N bytes); runtime::NotARegularFileError for a
// path that names no regular file, std::system_error when it cannot be opened or read.
SafetensorsHeader readSafetensorsHeader(const std::filesystem::path& file);

// The spans of every tensor in data order. Each entry must be a non-empty object with
// "data_offsets" of two integers begin <= end; otherwise SafetensorsMalformed.
std::vector<SafetensorSpan> safetensorSpans(const SafetensorsHeader& header);
std::vector<SafetensorSpan> readSafetensorSpans(const std::filesystem::path& file);

// Empty when every entry is a tensor the framework can read within the file: a known dtype, a
// shape of non-negative integers, data offsets inside the data whose length is exactly the
// tensor's byte size, and metadata of text values. Otherwise the first problem found.
std::string safetensorsHeaderProblem(const SafetensorsHeader& header);

}  // namespace VantrelCommon
