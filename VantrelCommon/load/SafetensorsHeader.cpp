/*
 * Reads the JSON header at the front of a safetensors file and gives back the parsed object, the
 * tensors in data order, or the text of the first problem. Reading from a path fetches the 8-byte
 * length and then the header bytes, and leaves it to the parser to accept or refuse them. Planning
 * and checking both start from the parsed header and share the helper that reads data offsets.
 * Planning throws on a bad entry, while checking returns a text.
 */
#include "VantrelCommon/load/SafetensorsHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "json/Parse.h"
#include "runtime/FileDescriptor.h"

namespace VantrelCommon {

namespace {

constexpr std::string_view kMetadataKey = "__metadata__";

// A JSON integer that fits a signed 64-bit value, or none.
std::optional<std::int64_t> integer(const nlohmann::json& value) {
  // Unsigned values must be tested first, because is_number_integer is true for them too: 2^63
  // would pass the later test and come out negative.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// [begin, end) of an entry, or none when "data_offsets" is not two integers with begin <= end.
std::optional<std::pair<std::int64_t, std::int64_t>> dataOffsets(const nlohmann::json& entry) {
  if (!entry.is_object() || entry.empty()) return std::nullopt;
  auto it = entry.find("data_offsets");
  // The size test must precede the indexing below, since a const JSON array does not check its
  // index.
  if (it == entry.end() || !it->is_array() || it->size() != 2) return std::nullopt;
  auto begin = integer((*it)[0]);
  auto end = integer((*it)[1]);
  if (!begin || !end || *end < *begin) return std::nullopt;
  return std::pair{*begin, *end};
}

// Element sizes of the dtypes the framework reads.
std::optional<std::int64_t> dtypeSize(const std::string& dtype) {
  static const std::pair<std::string_view, std::int64_t> sizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1},
      {"U16", 2},  {"I16", 2}, {"F16", 2}, {"BF16", 2},    {"U32", 4},
      {"I32", 4},  {"F32", 4}, {"U64", 8}, {"I64", 8},     {"F64", 8},
  };
  for (const auto& [name, size] : sizes) {
    if (name == dtype) return size;
  }
  return std::nullopt;
}

// Checks one tensor in the order dtype, shape, offsets and returns the first problem as a text; an
// empty string means none was found.
std::string entryProblem(const std::string& name, const nlohmann::json& entry,
                         std::uint64_t dataSize) {
  const std::string tensor = "tensor '" + name + "'";
  if (!entry.is_object()) return tensor + " is not an object";
  auto dtype = entry.find("dtype");
  if (dtype == entry.end() || !dtype->is_string()) return tensor + " has no dtype";
  auto size = dtypeSize(dtype->get<std::string>());
  if (!size) return tensor + " has the unknown dtype " + dtype->get<std::string>();
  auto shape = entry.find("shape");
  if (shape == entry.end() || !shape->is_array()) return tensor + " has no shape";
  // Byte sizes above 2^62 cannot lie in any file.
  constexpr std::int64_t limit = std::int64_t{1} << 62;
  std::int64_t bytes = *size;
  for (const auto& dimension : *shape) {
    auto d = integer(dimension);
    // Each dimension must fit a signed 32-bit integer. A fraction such as 2.0 is no JSON integer
    // and is refused as well.
    if (!d || *d < 0 || *d > std::numeric_limits<std::int32_t>::max()) {
      return tensor + " has an invalid shape";
    }
    // Dividing before multiplying keeps the product from overflowing: F64 with shape [2147483647,
    // 2147483647] would pass 2^62, so bytes stays at the limit. The zero test avoids a division by
    // zero, and a later dimension of 0 still brings the size to 0.
    bytes = (*d == 0 || bytes <= limit / *d) ? bytes * *d : limit;
  }
  auto offsets = dataOffsets(entry);
  if (!offsets) return tensor + " has no valid data_offsets";
  const auto [begin, end] = *offsets;
  if (static_cast<std::uint64_t>(end) > dataSize) {
    return tensor + " has data offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
           ") beyond the file's " + std::to_string(dataSize) +
           " data bytes (truncated or corrupt file?)";
  }
  // F32 with shape [2, 3] needs 4 * 2 * 3 = 24 bytes, so offsets [8, 32) match and [8, 30) do not.
  // An empty shape is a scalar and needs one element.
  if (end - begin != bytes) {
    return tensor + " has " + std::to_string(end - begin) +
           " data bytes where its dtype and shape need " + std::to_string(bytes) +
           " (corrupt file?)";
  }
  return {};
}

}  // namespace

// The message holds only the last path component, without the directory. The reason is also stored
// alone, so that callers can get it without the prefix.
SafetensorsError::SafetensorsError(const std::filesystem::path& file, const std::string& reason)
    : std::runtime_error("Cannot load the weight file '" + file.filename().string() +
                         "': " + reason),
      reason_(reason) {}

SafetensorsHeader parseSafetensorsHeader(std::string_view prefix, std::uint64_t fileSize) {
  if (prefix.size() < 8 || fileSize < 8) {
    throw SafetensorsMalformed("the file is shorter than the 8-byte header length");
  }
  std::uint64_t length = 0;
  // Goes from the last byte to the first because the length is little-endian: bytes 10 01 00 … in
  // hex give 0x0110 = 272. The unsigned cast stops a byte of 0x80 or more from being sign-extended
  // over the higher bits.
  for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  if (length < 1 || length > kMaxSafetensorsHeaderLength) {
    throw SafetensorsMalformed("the header length " + std::to_string(length) + " is out of range");
  }
  // Neither subtraction can wrap, since both sizes were found to be at least 8 above. The second
  // test covers a prefix that holds less than the file size promises.
  if (length > fileSize - 8 || prefix.size() - 8 < length) {
    throw SafetensorsMalformed("the file ends inside its " + std::to_string(length) +
                               "-byte header");
  }
  json::ParseOptions options;
  options.limits.maxBytes = kMaxSafetensorsHeaderLength;
  auto entries = json::parse(prefix.substr(8, length), options);
  if (!entries.is_object()) throw SafetensorsMalformed("the header is not a JSON object");
  return SafetensorsHeader{fileSize, length, std::move(entries)};
}

SafetensorsHeader readSafetensorsHeader(const std::filesystem::path& file) {
  const runtime::FileDescriptor fd = runtime::openRegularFile(file);
  struct stat status {};
  // Asks the open descriptor rather than the path, so the size belongs to the same file that is
  // read below.
  if (::fstat(fd.get(), &status) != 0) {
    throw std::system_error(errno, std::generic_category(), file.string());
  }
  const auto fileSize = static_cast<std::uint64_t>(status.st_size);
  // Grows the buffer to the wanted size, reads until it is full or the file ends, then cuts it to
  // what arrived. A short read is therefore no error here; the parser sees a prefix that is too
  // short and throws.
  auto readAt = [&](std::string& buffer, std::size_t offset, std::size_t count) {
    buffer.resize(offset + count);
    std::size_t done = 0;
    while (done < count) {
      auto n = ::pread(fd.get(), buffer.data() + offset + done, count - done,
                       static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), file.string());
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    buffer.resize(offset + done);
  };
  std::string prefix;
  readAt(prefix, 0, 8);
  if (prefix.size() == 8) {
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[i]);
    // Never read more than the file holds or the limit allows; the parser reports the cause.
    if (length >= 1 && length <= kMaxSafetensorsHeaderLength && length <= fileSize - 8) {
      readAt(prefix, 8, static_cast<std::size_t>(length));
    }
  }
  return parseSafetensorsHeader(prefix, fileSize);
}

std::vector<SafetensorSpan> safetensorSpans(const SafetensorsHeader& header) {
  // A span has no offset of its own, so the begin is kept beside it until the sorting is done.
  struct Record {
    std::int64_t begin;
    SafetensorSpan span;
  };
  std::vector<Record> records;
  for (const auto& [name, entry] : header.entries.items()) {
    if (name == kMetadataKey) continue;
    auto offsets = dataOffsets(entry);
    if (!offsets) throw SafetensorsMalformed("tensor '" + name + "' has no valid data_offsets");
    records.push_back({offsets->first, {name, offsets->second - offsets->first}});
  }
  // Entries a at [24, 40) and b at [0, 24) come out as b with 24 bytes, then a with 16. Tensors
  // with the same begin, such as empty ones, keep the order in which the header object lists them.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.begin < b.begin; });
  std::vector<SafetensorSpan> spans;
  spans.reserve(records.size());
  for (auto& record : records) spans.push_back(std::move(record.span));
  return spans;
}

std::vector<SafetensorSpan> readSafetensorSpans(const std::filesystem::path& file) {
  return safetensorSpans(readSafetensorsHeader(file));
}

std::string safetensorsHeaderProblem(const SafetensorsHeader& header) {
  for (const auto& [name, entry] : header.entries.items()) {
    if (name == kMetadataKey) {
      if (entry.is_null()) continue;  // the framework writes null for no metadata
      if (!entry.is_object()) return "the metadata is not an object";
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) return "the metadata value of '" + key + "' is not a text";
      }
      continue;
    }
    auto problem = entryProblem(name, entry, header.dataSize());
    if (!problem.empty()) return problem;
  }
  return {};
}

}  // namespace VantrelCommon
