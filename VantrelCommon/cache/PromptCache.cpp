/*
 * Saves a list of caches, user metadata and optional model state in one safetensors file, and
 * restores them. Saving flattens everything into named arrays and string metadata, then replaces
 * the target through a temporary file. Loading checks the header, reads the arrays, sorts the
 * metadata by key, takes out the model state, groups the remaining arrays by cache and rebuilds
 * each cache by its class name. That order matters: grouping rejects names that are not two
 * indices, so state tensors must be gone by then. The restorers check counts, shapes and ranges
 * before they fill a cache.
 */
#include "VantrelCommon/cache/PromptCache.h"

#include <mlx/io/load.h>
#include <mlx/mlx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/CompressedPromptCacheChecks.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "runtime/FileDescriptor.h"
#include "runtime/WriterTemporaries.h"

namespace VantrelCommon {

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

// The state tensor, version and count names below begin with this prefix too, so one prefix test
// on the user metadata finds every reserved key.
const std::string kStatePrefix = "__brevan_state_";
const std::string kStateTensorPrefix = "__brevan_state_tensor_";
const std::string kStateVersionKey = "__brevan_state_version";
const std::string kStateCountKey = "__brevan_state_count";
// Put before the class names when model state is saved. A marked name matches no class in
// restoreLayer, so a reader that does not strip the marker fails instead of dropping the state.
const std::string kMarker = "__brevan_state_v1__:";
const std::string kCorrupt = "Corrupt prompt cache: ";
// The temporary of a save in progress: hidden, after the file's name.
constexpr std::string_view kSavingSuffix = ".saving";

// Positions, counts and sizes beyond this are not ones a cache of this system produces (masks
// build positions as 32-bit integers).
constexpr int64_t kMaxPositions = int64_t{1} << 30;
// Slots of an array cache and nesting of composites.
constexpr int64_t kMaxSlots = 4096;
// The growth block of a rotating cache (caches are made with 256): a larger one would make the
// next update allocate that many positions at once.
constexpr int64_t kMaxGrowthStep = 4096;
constexpr int kMaxNesting = 32;
// 100 MiB. The header is read into one string and parsed as a whole, so this bounds the allocation
// a length field can cause.
constexpr uint64_t kMaxHeaderBytes = uint64_t{100} << 20;

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Empty pieces are dropped, so "1..a" and "1.a" both give "1" and "a". roundTrips() keeps user
// keys that would change this way out of a saved file.
std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> pieces;
  std::string piece;
  std::stringstream stream(key);
  while (std::getline(stream, piece, '.')) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

[[noreturn]] void corrupt(const std::string& what) {
  throw KVCacheError(kCorrupt + what);
}

// ----- the container, checked before the array framework reads it -----

size_t dtypeSize(const std::string& dtype) {
  // An unknown name gives 0, which checkContainer has to reject before it divides by the element
  // size.
  static const std::map<std::string, size_t> sizes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},   {"F8_E4M3", 1}, {"F8_E5M2", 1}, {"U16", 2},
      {"I16", 2},  {"F16", 2}, {"BF16", 2}, {"U32", 4},     {"I32", 4},     {"F32", 4},
      {"U64", 8},  {"I64", 8}, {"F64", 8},  {"C64", 8}};
  auto it = sizes.find(dtype);
  return it == sizes.end() ? 0 : it->second;
}

// Reads all `count` bytes at `offset`, or fewer at the end of the file.
std::size_t readAt(int fd, char* data, std::size_t count, std::uint64_t offset,
                   const std::string& path) {
  std::size_t done = 0;
  while (done < count) {
    // pread may deliver fewer bytes than asked for, so each turn goes on at offset + done. An
    // interrupted call is repeated, and 0 means the end of the file; callers compare the returned
    // count with what they asked for.
    const ssize_t got = ::pread(fd, data + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw KVCacheError("Cannot read prompt cache file '" + path + "'");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Opened without blocking and only when the path names a regular file: a named pipe in its
// place would otherwise hang the reader.
runtime::FileDescriptor openPromptCacheFile(const std::string& path) {
  // Both failures leave as KVCacheError, so that a caller of the loader sees an unusable path as
  // the same type as corrupt content.
  try {
    return runtime::openRegularFile(path);
  } catch (const runtime::NotARegularFileError&) {
    throw KVCacheError("Cannot open prompt cache file '" + path + "': it is not a regular file");
  } catch (const std::system_error&) {
    throw KVCacheError("Cannot open prompt cache file '" + path + "'");
  }
}

// Reads the safetensors header and checks that every tensor lies inside the file with a size
// that matches its element type and shape, and that the metadata holds only strings.
void checkContainer(const std::string& path) {
  const auto fd = openPromptCacheFile(path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_size < 0) {
    throw KVCacheError("Cannot read prompt cache file '" + path + "'");
  }
  const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
  // The first 8 bytes hold the header length. This check also keeps fileSize - 8 below from
  // wrapping around.
  if (fileSize < 8) corrupt("file too short for a safetensors header (truncated file?).");
  std::array<unsigned char, 8> lengthBytes{};
  if (readAt(fd.get(), reinterpret_cast<char*>(lengthBytes.data()), 8, 0, path) != 8) {
    corrupt("file too short for a safetensors header (truncated file?).");
  }
  uint64_t headerLength = 0;
  // The length is little-endian, so the bytes are joined from the last to the first: 2C 01
  // followed by six zero bytes gives 0x012C, which is 300.
  for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | lengthBytes[i];
  if (headerLength > fileSize - 8 || headerLength > kMaxHeaderBytes) {
    corrupt("header length exceeds the file (truncated or corrupt file?).");
  }
  std::string header(headerLength, '\0');
  if (readAt(fd.get(), header.data(), headerLength, 8, path) != headerLength) {
    corrupt("header could not be read (truncated file?).");
  }
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // and is reported as corruption.
  nlohmann::json json = nlohmann::json::parse(header, nullptr, false);
  if (json.is_discarded() || !json.is_object()) corrupt("header is not a JSON object.");
  // Tensor offsets count from the end of the header, not from the start of the file: a 1000-byte
  // file with a 192-byte header has 800 bytes of data.
  const uint64_t dataSize = fileSize - 8 - headerLength;
  for (const auto& [name, entry] : json.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) corrupt("metadata is not an object.");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) corrupt("metadata value of '" + key + "' is not a string.");
      }
      continue;
    }
    if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() ||
        !entry.contains("shape") || !entry["shape"].is_array() || !entry.contains("data_offsets") ||
        !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2) {
      corrupt("tensor '" + name + "' has an invalid header entry.");
    }
    const size_t elementSize = dtypeSize(entry["dtype"].get<std::string>());
    if (elementSize == 0) corrupt("tensor '" + name + "' has an unknown element type.");
    // Starting at 1 makes an empty shape a scalar with one element.
    uint64_t count = 1;
    if (entry["shape"].size() > 8) corrupt("tensor '" + name + "' has too many dimensions.");
    for (const auto& dim : entry["shape"]) {
      // The unsigned test refuses negative and fractional sizes. The upper limit is there because
      // the array framework keeps dimensions as 32-bit integers.
      if (!dim.is_number_unsigned() ||
          dim.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        corrupt("tensor '" + name + "' has an invalid shape.");
      }
      const uint64_t d = dim.get<uint64_t>();
      // Testing by division before multiplying keeps the product from overflowing. A zero
      // dimension skips the test and makes the count 0, which then needs an empty byte range.
      if (d != 0 && count > (uint64_t{1} << 62) / d) {
        corrupt("tensor '" + name + "' is too large.");
      }
      count *= d;
    }
    // Every tensor lies inside the data section, so its byte size cannot overflow below.
    if (count > dataSize / elementSize) {
      corrupt("tensor '" + name + "' lies outside the file or does not match its shape.");
    }
    const auto& offsets = entry["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned()) {
      corrupt("tensor '" + name + "' has invalid data offsets.");
    }
    // For F32 with shape [2, 3] the count is 6, so the range must span 24 bytes, such as 0 to 24.
    // begin > stop is tested first because the unsigned difference would wrap otherwise.
    const uint64_t begin = offsets[0].get<uint64_t>();
    const uint64_t stop = offsets[1].get<uint64_t>();
    if (begin > stop || stop > dataSize || stop - begin != count * elementSize) {
      corrupt("tensor '" + name + "' lies outside the file or does not match its shape.");
    }
  }
}

// ----- metadata -----

struct UnflattenedMetadata {
  // The outer index is the cache's place in the list, the inner one the string's position.
  // Positions without a key become empty strings.
  std::vector<std::vector<std::string>> metaStates;
  PromptCacheMetadata user;
  // Indexed like metaStates; the loader requires both lists to have the same length.
  std::vector<std::string> classNames;
};

// Sorts the flat keys by their first piece: "0.<cache>.<position>" is a meta state string,
// "1.<key>" user metadata and "2.<cache>" a class name. For example "0.1.2" with value "256" sets
// metaStates[1][2]. Keys of another form are ignored, while an integer index out of range is
// corruption.
UnflattenedMetadata unflattenPromptCacheMetadata(
    const std::unordered_map<std::string, std::string>& metadata) {
  // Indices are bounded by the number of entries, and the lists together (gaps are filled with
  // empty strings) by a fixed count, so a few crafted keys cannot make them large.
  const int64_t bound = static_cast<int64_t>(metadata.size());
  constexpr int64_t kMaxFilledStrings = int64_t{1} << 20;
  // Keys that split alike ("0.0.1" and "0..0.1") name the same place: walking them in key order
  // keeps the result independent of the map's order.
  const std::map<std::string, std::string> sorted(metadata.begin(), metadata.end());
  // Collected in ordered maps first, so that the highest index, and with it the final list size,
  // can be read off the last entry.
  std::map<int64_t, std::map<int64_t, std::string>> perCache;
  std::map<int64_t, std::string> classes;
  UnflattenedMetadata result;
  for (const auto& [key, value] : sorted) {
    auto pieces = splitKey(key);
    if (pieces.empty()) continue;
    if (pieces[0] == "0" && pieces.size() >= 3) {
      auto cache = parseMetaStateInteger(pieces[1]);
      auto position = parseMetaStateInteger(pieces[2]);
      if (!cache || !position) continue;
      if (*cache < 0 || *position < 0 || *cache >= bound || *position >= bound) {
        corrupt("metadata key '" + key + "' has an index out of range.");
      }
      perCache[*cache][*position] = value;
    } else if (pieces[0] == "1" && pieces.size() >= 2) {
      // Joins the split pieces again, so "1.a.b" becomes the user key "a.b".
      std::string userKey = pieces[1];
      for (size_t i = 2; i < pieces.size(); ++i) userKey += "." + pieces[i];
      result.user[userKey] = value;
    } else if (pieces[0] == "2" && pieces.size() >= 2) {
      auto index = parseMetaStateInteger(pieces[1]);
      if (!index) continue;
      if (*index < 0 || *index >= bound) {
        corrupt("metadata key '" + key + "' has an index out of range.");
      }
      classes[*index] = value;
    }
  }
  int64_t filled = 0;
  // A list is as long as its highest position plus one: positions 0 and 6 alone need 7 strings.
  // Inner maps come into being together with their first string, so rbegin() is valid. The sum is
  // checked before the lists are allocated.
  for (const auto& [cache, strings] : perCache) filled += strings.rbegin()->first + 1;
  if (filled > kMaxFilledStrings) corrupt("metadata indices describe too many strings.");
  if (!perCache.empty())
    result.metaStates.resize(static_cast<size_t>(perCache.rbegin()->first) + 1);
  for (auto& [cache, strings] : perCache) {
    auto& list = result.metaStates[static_cast<size_t>(cache)];
    list.resize(static_cast<size_t>(strings.rbegin()->first) + 1);
    for (auto& [position, value] : strings) list[static_cast<size_t>(position)] = std::move(value);
  }
  // A gap in the class indices leaves an empty name, which matches no class later on and makes the
  // load fail.
  if (!classes.empty()) result.classNames.resize(static_cast<size_t>(classes.rbegin()->first) + 1);
  for (auto& [index, name] : classes)
    result.classNames[static_cast<size_t>(index)] = std::move(name);
  return result;
}

// Returns nothing when neither the metadata nor the arrays carry a reserved name; a partial state
// is an error. On success the entries are removed from both maps, so the user gets back just their
// own metadata and the grouping step sees just cache arrays.
std::optional<LMOutput::State> extractModelState(std::unordered_map<std::string, mx::array>& arrays,
                                                 PromptCacheMetadata& user) {
  // Both totals are taken before entries are erased, since the checks after the loop compare them
  // with the declared count.
  size_t reservedKeys = 0;
  for (const auto& [key, value] : user) reservedKeys += startsWith(key, kStatePrefix) ? 1 : 0;
  size_t stateTensors = 0;
  for (const auto& [name, array] : arrays) stateTensors += startsWith(name, kStateTensorPrefix);
  if (reservedKeys == 0 && stateTensors == 0) return std::nullopt;
  auto version = user.find(kStateVersionKey);
  if (version == user.end() || version->second != "1") {
    throw KVCacheError("Unsupported prompt cache state format");
  }
  auto countEntry = user.find(kStateCountKey);
  std::optional<int64_t> count =
      countEntry == user.end() ? std::nullopt : parseMetaStateInteger(countEntry->second);
  if (!count || *count < 1) throw KVCacheError("Invalid prompt cache state count");
  LMOutput::State state;
  std::set<std::string> seen;
  // Throws at the first index without both its key and its tensor, so a huge declared count ends
  // the loop early.
  for (int64_t d = 0; d < *count; ++d) {
    auto key = user.find(kStatePrefix + std::to_string(d) + "_key");
    auto tensor = arrays.find(kStateTensorPrefix + std::to_string(d));
    if (key == user.end() || tensor == arrays.end()) {
      throw KVCacheError("Invalid prompt cache state entry at index " + std::to_string(d));
    }
    // Two entries with one key would overwrite each other in the state, so the second is refused.
    if (!seen.insert(key->second).second) {
      throw KVCacheError("Duplicate prompt cache state key: " + key->second);
    }
    // The array goes into the state before erase() invalidates the iterator.
    state.set(LMOutput::Key<mx::array>(key->second), tensor->second);
    arrays.erase(tensor);
  }
  // Each entry has one key string, and the version and count add two: 3 entries need 5 reserved
  // keys. More than that means names the loop did not account for.
  if (reservedKeys != static_cast<size_t>(*count) + 2) {
    throw KVCacheError("Unexpected prompt cache state metadata");
  }
  if (stateTensors != static_cast<size_t>(*count)) {
    throw KVCacheError("Unexpected prompt cache state tensors");
  }
  for (auto it = user.begin(); it != user.end();) {
    // erase() returns the next iterator, which lets the walk continue while entries disappear.
    it = startsWith(it->first, kStatePrefix) ? user.erase(it) : std::next(it);
  }
  return state;
}

// Marker and state have to agree: with state, every class name carries the marker and loses it
// here, so that restoreLayer sees the plain name; without state, none may carry it. At least one
// name is required with state, because there would be no place for the marker otherwise.
void stripCompatibilityMarkers(std::vector<std::string>& classNames, bool hasState) {
  if (hasState) {
    if (classNames.empty()) {
      throw KVCacheError("Prompt cache model state is missing its compatibility marker");
    }
    for (auto& name : classNames) {
      if (!startsWith(name, kMarker)) {
        throw KVCacheError("Prompt cache model state is missing its compatibility marker");
      }
      name = name.substr(kMarker.size());
    }
  } else {
    for (const auto& name : classNames) {
      if (startsWith(name, kMarker)) {
        throw KVCacheError("Prompt cache compatibility marker has no model state");
      }
    }
  }
}

// Turns names of the form "<cache>.<position>" into one ordered array list per cache. The input is
// a hash map in no useful order, so the arrays pass through maps sorted by position. A cache
// without arrays gets an empty list, which the restorers take as an empty cache where their class
// allows it.
std::vector<std::vector<mx::array>> groupPromptCacheArrays(
    const std::unordered_map<std::string, mx::array>& arrays, size_t cacheCount) {
  std::vector<std::map<int64_t, mx::array>> positions(cacheCount);
  std::vector<bool> duplicated(cacheCount, false);
  for (const auto& [name, array] : arrays) {
    auto pieces = splitKey(name);
    std::optional<int64_t> i, j;
    if (pieces.size() == 2) {
      i = parseMetaStateInteger(pieces[0]);
      j = parseMetaStateInteger(pieces[1]);
    }
    if (!i || !j || *i < 0 || *i >= static_cast<int64_t>(cacheCount) || *j < 0) {
      corrupt("invalid array key '" + name + "'.");
    }
    // Two names for one position ("0.1" and "0.01") leave the positions short of 0 ..< k.
    if (!positions[static_cast<size_t>(*i)].emplace(*j, array).second) {
      // Recorded and not thrown at once, so that an invalid name is reported first, whatever order
      // the hash map yields.
      duplicated[static_cast<size_t>(*i)] = true;
    }
  }
  std::vector<std::vector<mx::array>> grouped(cacheCount);
  for (size_t i = 0; i < cacheCount; ++i) {
    if (duplicated[i]) corrupt("cache " + std::to_string(i) + " has non-contiguous array indices.");
    int64_t expected = 0;
    for (auto& [j, array] : positions[i]) {
      // Positions have to run 0, 1, 2 without a gap: 0 and 2 alone fail at 2, where 1 is expected.
      if (j != expected++) {
        corrupt("cache " + std::to_string(i) + " has non-contiguous array indices.");
      }
      grouped[i].push_back(array);
    }
  }
  return grouped;
}

// ----- per-class checks -----

[[noreturn]] void shapeError(const std::string& name) {
  corrupt("invalid " + name + " state or metadata shape.");
}

[[noreturn]] void integersError(const std::string& name) {
  corrupt(name + " metadata must contain integers.");
}

// True for an empty list, so the state of an empty cache passes.
bool fourDimensional(const std::vector<mx::array>& arrays) {
  return std::all_of(arrays.begin(), arrays.end(), [](const auto& a) { return a.ndim() == 4; });
}

std::optional<int64_t> integer(const std::string& text) {
  return parseMetaStateInteger(text);
}

bool inRange(int64_t v, int64_t lo, int64_t hi) {
  return v >= lo && v <= hi;
}

// Keys and values of a full-precision pair: floating point, same batch, heads and positions.
void checkKeyValuePair(const std::string& name, const std::vector<mx::array>& arrays) {
  // Expects either no arrays or at least two with four dimensions; callers check both beforehand.
  // The last axis is not compared, so keys and values may differ in width.
  if (arrays.empty()) return;
  const auto& k = arrays[0];
  const auto& v = arrays[1];
  if (!mx::issubdtype(k.dtype(), mx::floating) || !mx::issubdtype(v.dtype(), mx::floating) ||
      k.shape(0) != v.shape(0) || k.shape(1) != v.shape(1) || k.shape(2) != v.shape(2) ||
      k.shape(2) > kMaxPositions) {
    corrupt(name + " keys and values do not agree.");
  }
}

// Accepts no arrays or one key and value pair, with a single empty string as metadata. Without
// arrays the new cache is returned as constructed.
KVCachePtr restoreSimple(std::vector<mx::array> arrays, const std::vector<std::string>& m) {
  const std::string name = "KVCacheSimple";
  if ((arrays.size() != 0 && arrays.size() != 2) || m.size() != 1 || !fourDimensional(arrays)) {
    shapeError(name);
  }
  if (!m[0].empty()) corrupt("KVCacheSimple metadata must contain its single empty placeholder.");
  checkKeyValuePair(name, arrays);
  auto cache = std::make_shared<KVCacheSimple>();
  if (!arrays.empty()) cache->setState(std::move(arrays));
  return cache;
}

KVCachePtr restoreRotating(std::vector<mx::array> arrays, const std::vector<std::string>& m) {
  const std::string name = "RotatingKVCache";
  if ((arrays.size() != 0 && arrays.size() != 2) || m.size() < 5 || m.size() > 7 ||
      !fourDimensional(arrays)) {
    shapeError(name);
  }
  // The first five strings are, in order, the preserved prefix, the maximum size, the growth step,
  // the offset and the write index. The capacity origin and the wrapped flag may follow.
  std::array<int64_t, 5> v{};
  for (size_t i = 0; i < 5; ++i) {
    auto parsed = integer(m[i]);
    if (!parsed) integersError(name);
    v[i] = *parsed;
  }
  if (m.size() >= 6 && !parseCapacityOrigin(m[5])) {
    corrupt("invalid RotatingKVCache capacity origin '" + m[5] + "'.");
  }
  std::optional<bool> wrapped;
  if (m.size() == 7) {
    wrapped = parseMetaStateBool(m[6]);
    if (!wrapped) corrupt("invalid RotatingKVCache wrapped flag '" + m[6] + "'.");
  }
  const int64_t keep = v[0], maxSize = v[1], step = v[2], offset = v[3], idx = v[4];
  checkKeyValuePair(name, arrays);
  const int64_t length = arrays.empty() ? 0 : arrays[0].shape(2);
  // The write index lies within the stored positions, and no more positions are stored than were
  // counted by the offset. Without arrays the offset must be 0. keep stays below maxSize, so at
  // least one slot can be overwritten.
  bool valid = inRange(maxSize, 1, kMaxPositions) && inRange(keep, 0, maxSize - 1) &&
               inRange(step, 1, kMaxGrowthStep) && inRange(offset, 0, kMaxPositions) &&
               inRange(idx, 0, length) && length <= offset && (!arrays.empty() || offset == 0);
  // A wrapped ring is exactly full and writes behind its preserved prefix.
  const bool isWrapped = wrapped.value_or(idx < length && idx < offset);
  // Without a stored flag, a write index behind both the length and the offset counts as wrapped.
  // With maxSize 8 and keep 2, after 11 positions the last three went to slots 2, 3 and 4: the
  // index is 5, the length 8 and the offset 11, which passes.
  if (valid && isWrapped) valid = length == maxSize && idx >= keep;
  if (!valid) corrupt("invalid RotatingKVCache positions.");
  // The prefix and step given here are placeholders; setMetaState() receives the checked strings
  // after the arrays are in place.
  auto cache = std::make_shared<RotatingKVCache>(static_cast<int>(maxSize), 0, 256);
  if (!arrays.empty()) cache->setState(std::move(arrays));
  cache->setMetaState(m);
  return cache;
}

KVCachePtr restoreQuantized(std::vector<mx::array> arrays, const std::vector<std::string>& m) {
  const std::string name = "QuantizedKVCache";
  if ((arrays.size() != 0 && arrays.size() != 4 && arrays.size() != 6) || m.size() != 4 ||
      !fourDimensional(arrays)) {
    shapeError(name);
  }
  // All four strings must be integers, but the first is not used in the checks below.
  std::array<int64_t, 4> v{};
  for (size_t i = 0; i < 4; ++i) {
    auto parsed = integer(m[i]);
    if (!parsed) integersError(name);
    v[i] = *parsed;
  }
  const int64_t offset = v[1], groupSize = v[2], bits = v[3];
  const std::set<int64_t> allowedBits = {2, 3, 4, 5, 6, 8};
  if (!inRange(offset, 0, kMaxPositions) ||
      (groupSize != 32 && groupSize != 64 && groupSize != 128) || !allowedBits.count(bits)) {
    corrupt("invalid QuantizedKVCache settings.");
  }
  // Positions can't have been counted when there is nothing stored for them.
  if (arrays.empty() && offset != 0) corrupt("QuantizedKVCache offset without storage.");
  if (!arrays.empty()) {
    // Affine storage carries biases: packed words, scales and biases for keys, then values.
    if (arrays.size() != 6) corrupt("QuantizedKVCache affine state must hold biases.");
    const auto& kp = arrays[0];
    bool valid = true;
    // Runs once for the keys (arrays 0 to 2) and once for the values (arrays 3 to 5). Both are
    // compared with the packed keys in batch, heads and positions.
    for (size_t t = 0; t < 2 && valid; ++t) {
      const auto& packed = arrays[3 * t];
      const auto& scales = arrays[3 * t + 1];
      const auto& biases = arrays[3 * t + 2];
      // Values per row follow from the packed 32-bit words: 16 words at 4 bits hold 16 * 32 / 4 =
      // 128 values. With a group size of 64 the scales then need a last axis of 2. Words that do
      // not divide evenly into values are refused below.
      const int64_t dimension = int64_t{packed.shape(3)} * 32 / bits;
      valid = packed.dtype() == mx::uint32 && mx::issubdtype(scales.dtype(), mx::floating) &&
              scales.dtype() == biases.dtype() && (int64_t{packed.shape(3)} * 32) % bits == 0 &&
              dimension == int64_t{scales.shape(3)} * groupSize && scales.shape() == biases.shape();
      for (int axis = 0; axis < 3 && valid; ++axis) {
        valid = packed.shape(axis) == kp.shape(axis) && scales.shape(axis) == kp.shape(axis);
      }
    }
    // Storage may be longer than the offset but not shorter, or the cache would count positions it
    // does not hold.
    if (!valid || kp.shape(2) < offset) corrupt("invalid QuantizedKVCache state.");
  }
  auto cache = std::make_shared<QuantizedKVCache>(static_cast<int>(groupSize),
                                                  static_cast<int>(bits), "affine");
  if (!arrays.empty()) cache->setState(std::move(arrays));
  cache->setMetaState(m);
  return cache;
}

KVCachePtr restoreChunked(std::vector<mx::array> arrays, const std::vector<std::string>& m) {
  const std::string name = "ChunkedKVCache";
  if ((arrays.size() != 0 && arrays.size() != 2) || m.size() != 2 || !fourDimensional(arrays)) {
    shapeError(name);
  }
  // "None" stands for a cache without a chunk size; anything else must be an integer.
  std::optional<int64_t> chunk;
  if (m[0] != "None") {
    chunk = integer(m[0]);
    if (!chunk) integersError(name);
  }
  auto start = integer(m[1]);
  if (!start) integersError(name);
  checkKeyValuePair(name, arrays);
  // The sum of start and length below is formed in 64 bits, so two values near the limit can't
  // overflow before they are compared.
  const int64_t length = arrays.empty() ? 0 : arrays[0].shape(2);
  if ((chunk && !inRange(*chunk, 1, kMaxPositions)) || !inRange(*start, 0, kMaxPositions) ||
      *start + length > kMaxPositions) {
    corrupt("invalid ChunkedKVCache positions.");
  }
  auto cache = std::make_shared<ChunkedKVCache>(chunk ? std::optional<int>(static_cast<int>(*chunk))
                                                      : std::nullopt);
  if (!arrays.empty()) cache->setState(std::move(arrays));
  cache->setMetaState(m);
  return cache;
}

// The array caches restore what their meta state names; bound it so that restore cannot
// allocate without limit or build rows it cannot represent.
void checkArraysMetaState(const std::string& name, const std::vector<std::string>& m) {
  // Metadata whose count is missing or not an integer is passed over here and left to the cache's
  // restore(). The same goes for lists below that do not parse.
  if (m.size() < 2 || m[0].empty()) return;
  auto count = integer(m[0]);
  if (!count) return;
  if (!inRange(*count, 0, kMaxSlots)) corrupt("invalid " + name + " slot count.");
  // The strings at 2 and 3 hold comma-separated padding or lengths. Negative values are allowed,
  // down to the same magnitude as positive ones.
  for (size_t i = 2; i < m.size() && i < 4; ++i) {
    auto values = parseCommaSeparatedIntegers(m, i);
    if (!values) continue;
    for (int64_t value : *values) {
      if (!inRange(value, -kMaxPositions, kMaxPositions)) {
        corrupt("invalid " + name + " padding or lengths.");
      }
    }
  }
}

KVCachePtr restoreVarianceNormalized(std::vector<mx::array> arrays,
                                     const std::vector<std::string>& m) {
  const std::string name = "VarianceNormalizedKVCache";
  // The older form has seven integers; the newer one adds a version and two element types.
  if (m.size() != 7 && m.size() != 10) {
    corrupt("VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values.");
  }
  std::array<int64_t, 7> v{};
  for (size_t i = 0; i < 7; ++i) {
    auto parsed = integer(m[i]);
    if (!parsed) integersError(name);
    v[i] = *parsed;
  }
  const int64_t tile = v[0], offset = v[1], keyBits = v[2], valueBits = v[3], iterations = v[4],
                tiles = v[5], tail = v[6];
  const std::set<int64_t> allowedBits = {2, 3, 4, 5, 6, 8};
  auto elementType = [](const std::string& s) {
    return s == "none" || s == "float16" || s == "float32" || s == "bfloat16";
  };
  // The tail holds the positions that do not fill a tile yet, so it must be shorter than one.
  bool metadataValid = allowedBits.count(keyBits) && allowedBits.count(valueBits) &&
                       (tile == 32 || tile == 64 || tile == 128) && iterations >= 1 &&
                       offset >= 0 && tiles >= 0 && tail >= 0 && tail < tile;
  if (metadataValid && m.size() == 10) {
    // Of the three added strings, the first must be the integer 1 and the other two known element
    // type names.
    metadataValid = integer(m[7]) == 1 && elementType(m[8]) && elementType(m[9]);
  }
  if (!metadataValid) corrupt("invalid VarianceNormalizedKVCache metadata.");
  // A tail adds two arrays, and each tile has eight or ten: 3 tiles with a tail make 26 or 32
  // arrays. The same number must hold for all tiles, hence the division without remainder.
  const int64_t tailArrays = tail > 0 ? 2 : 0;
  const int64_t n = static_cast<int64_t>(arrays.size());
  bool stateValid = n >= tailArrays;
  const int64_t tileArrays = n - tailArrays;
  if (stateValid) {
    stateValid = tiles > 0 ? (tileArrays % tiles == 0 &&
                              (tileArrays / tiles == 8 || tileArrays / tiles == 10))
                           : tileArrays == 0;
  }
  if (stateValid) {
    // The first two tests run before the arithmetic they protect: one keeps tile * tiles from
    // overflowing, the other the sum with the tail. The offset has to match exactly: with tile 64,
    // 3 tiles and a tail of 10 it is 202.
    stateValid = tiles <= std::numeric_limits<int64_t>::max() / tile &&
                 tile * tiles <= std::numeric_limits<int64_t>::max() - tail &&
                 offset == tail + tile * tiles && offset <= kMaxPositions &&
                 fourDimensional(arrays);
  }
  if (!stateValid) corrupt("invalid VarianceNormalizedKVCache state.");
  // Compares the arrays themselves with the metadata. It comes after the count checks because it
  // receives tiles and tail as a description of the list.
  checkVarianceNormalizedPromptCacheArrays(static_cast<int>(tile), static_cast<int>(keyBits),
                                           static_cast<int>(valueBits), tiles, tail, arrays);
  auto cache = compressedKVCacheProvider().makeVarianceNormalized(
      static_cast<int>(tile), static_cast<int>(keyBits), static_cast<int>(valueBits),
      static_cast<int>(iterations));
  // Metadata goes in before the arrays here, the reverse of restoreRotating: it holds the tile
  // count and tail that tell how the list of arrays divides.
  cache->setMetaState(m);
  cache->setState(std::move(arrays));
  return cache;
}

KVCachePtr restoreTurboQuant(std::vector<mx::array> arrays, const std::vector<std::string>& m) {
  // Too few strings leave these unset, so a short list and an unreadable number end in the same
  // error. The seed is parsed as unsigned, since it may use the full 64 bits.
  std::optional<int64_t> bits, keyBits, valueBits;
  std::optional<uint64_t> seed;
  if (m.size() >= 5) {
    bits = integer(m[1]);
    keyBits = integer(m[2]);
    valueBits = integer(m[3]);
    seed = parseMetaStateUnsigned(m[4]);
  }
  if (!bits || !keyBits || !valueBits || !seed)
    throw KVCacheError("Invalid TurboQuantKVCache metaState");
  // Checked before the cache is made and before the bit widths are narrowed to int.
  checkTurboQuantPromptCacheLayer({*bits, *keyBits, *valueBits, *seed}, arrays, m);
  auto cache = compressedKVCacheProvider().makeTurboQuant(
      static_cast<int>(*bits), static_cast<int>(*keyBits), static_cast<int>(*valueBits), *seed, 64);
  cache->setState(std::move(arrays));
  cache->setMetaState(m);
  return cache;
}

// Declared ahead because a composite restores its children through this function, and a child may
// be a composite itself.
KVCachePtr restoreLayer(const std::string& className, std::vector<mx::array> state,
                        const std::vector<std::string>& metaState, int depth);

// The metadata holds the child count and then, for each child, its class name, its number of
// arrays, its number of strings and the strings themselves. For "2", "KVCache", "2", "1", "",
// "KVCache", "2", "1", "" and four arrays, the first child takes arrays 0 and 1 and the string at
// 4; the second starts at string 5 and array 2.
KVCachePtr restoreCacheList(const std::vector<mx::array>& a, const std::vector<std::string>& m,
                            int depth) {
  // The recursion follows the file's content, so its depth is limited here to keep the stack
  // bounded. A top-level composite has depth 0.
  if (depth > kMaxNesting) corrupt("CacheList nesting too deep.");
  std::optional<int64_t> count = m.empty() ? std::nullopt : integer(m[0]);
  if (!count) throw KVCacheError("CacheList metaState missing child count");
  if (*count < 0) corrupt("invalid CacheList child count.");
  KVCacheList children;
  // p is the next unread string, after the child count, and q the next unread array. Both move
  // past a child once it is restored.
  size_t p = 1;
  size_t q = 0;
  bool previousOverclaimed = false;
  for (int64_t c = 0; c < *count; ++c) {
    if (!(p + 2 < m.size())) throw KVCacheError("CacheList metaState truncated");
    // A child that claimed more arrays than were left got the rest. That is tolerated for the last
    // child, whose own restorer judges the shorter list, but no further child may follow.
    if (previousOverclaimed) corrupt("CacheList children claim more arrays than stored.");
    std::optional<int64_t> s = m[p + 1].empty() ? std::nullopt : integer(m[p + 1]);
    if (!s) throw KVCacheError("CacheList: invalid stateCount for child");
    auto r = integer(m[p + 2]);
    if (!r) throw KVCacheError("CacheList: invalid metaStateCount for child");
    if (*s < 0 || *r < 0) corrupt("invalid CacheList child counts.");
    const size_t metaBegin = p + 3;
    // Compares the claimed number with what is left instead of adding it to the position, so a
    // huge count can't overflow. The range is cut at the end of the list.
    const size_t metaEnd = static_cast<uint64_t>(*r) > m.size() - std::min(m.size(), metaBegin)
                               ? m.size()
                               : metaBegin + static_cast<size_t>(*r);
    // q does not pass a.size(), so the subtraction can't wrap.
    const size_t arrayEnd =
        static_cast<uint64_t>(*s) > a.size() - q ? a.size() : q + static_cast<size_t>(*s);
    previousOverclaimed = arrayEnd < q + static_cast<uint64_t>(*s);
    std::vector<std::string> childMeta(m.begin() + std::min(metaBegin, m.size()),
                                       m.begin() + metaEnd);
    std::vector<mx::array> childArrays(a.begin() + q, a.begin() + arrayEnd);
    children.push_back(restoreLayer(m[p], std::move(childArrays), childMeta, depth + 1));
    p = metaEnd;
    q = arrayEnd;
    // Missing strings are treated like missing arrays: the last child may come up short and is
    // judged by its own restorer, while an earlier one means the list was cut off.
    if (metaEnd < metaBegin + static_cast<uint64_t>(*r) && c + 1 < *count) {
      throw KVCacheError("CacheList metaState truncated");
    }
  }
  return std::make_shared<CacheList>(std::move(children));
}

// Chooses the restorer by class name, which must come without the compatibility marker. Both
// "KVCache" and "KVCacheSimple" lead to the simple cache. depth matters to composites alone and is
// passed on unchanged.
KVCachePtr restoreLayer(const std::string& className, std::vector<mx::array> state,
                        const std::vector<std::string>& metaState, int depth) {
  if (className == "KVCache" || className == "KVCacheSimple") {
    return restoreSimple(std::move(state), metaState);
  }
  if (className == "RotatingKVCache") return restoreRotating(std::move(state), metaState);
  if (className == "QuantizedKVCache") return restoreQuantized(std::move(state), metaState);
  if (className == "VarianceNormalizedKVCache") {
    return restoreVarianceNormalized(std::move(state), metaState);
  }
  if (className == "ChunkedKVCache") return restoreChunked(std::move(state), metaState);
  if (className == "MambaCache") {
    // Has to precede restore(), which acts on the slot count named in the metadata.
    checkArraysMetaState(className, metaState);
    auto cache = std::make_shared<MambaCache>();
    cache->restore(std::move(state), metaState);
    // The layers read both slots (convolution and recurrent state) unchecked.
    if (cache->cache().size() != 2) corrupt("invalid MambaCache slot count.");
    return cache;
  }
  if (className == "ArraysCache") {
    checkArraysMetaState(className, metaState);
    // Starts without slots; the checked metadata and arrays given to restore() decide what it
    // holds.
    auto cache = std::make_shared<ArraysCache>(0);
    cache->restore(std::move(state), metaState);
    return cache;
  }
  if (className == "TurboQuantKVCache") return restoreTurboQuant(std::move(state), metaState);
  if (className == "CacheList") return restoreCacheList(state, metaState, depth);
  throw KVCacheError("Unknown cache class: " + className);
}

// The arrays and metadata of a checked file, through the weights' reader: it opens the file again
// with the same guard and checks its header once more (the file may have changed meanwhile).
std::pair<SafetensorsArrays, SafetensorsMetadata> readContainer(const std::string& path) {
  try {
    return loadSafetensorsConcurrently({path});
  } catch (const SafetensorsError& error) {
    // Translated so that callers of the loader need not know the weights reader's error type.
    throw KVCacheError("Cannot load prompt cache file '" + path + "': " + error.reason());
  }
}

// The file a save of `path` replaces: through symbolic links, the one they end at (which need not
// exist yet), so that the links stay and lead to the new content.
fs::path linkedFile(fs::path path) {
  constexpr int kMaxLinks = 40;
  for (int links = 0; links < kMaxLinks; ++links) {
    // symlink_status looks at the link itself, where status would follow it. A path that does not
    // exist is no link and is returned as it is.
    if (!fs::is_symlink(fs::symlink_status(path))) return path;
    const fs::path link = fs::read_symlink(path);
    // A relative link counts from the directory that holds it: /a/b/cache pointing to ../x leads
    // to /a/b/../x. A cycle of links ends after 40 steps with the error below.
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  throw fs::filesystem_error("Cannot write prompt cache file", path,
                             std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Written beside the file under a name of its own and renamed over it once complete, so that a
// failed or killed save leaves the previous file whole. The new file keeps the mode of the one it
// replaces. What a killed save of the same file left is removed first (its writer's process has
// ended).
void writeContainer(const std::string& path, std::unordered_map<std::string, mx::array> arrays,
                    std::unordered_map<std::string, std::string> meta) {
  const fs::path target = linkedFile(path);
  const auto directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Stays empty when there is no regular file to replace; the new file then keeps the mode it is
  // created with.
  std::optional<mode_t> mode;
  if (struct stat existing; ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    mode = existing.st_mode & 07777;
  // "cache.bin" gives the prefix ".cache.bin.". The temporary sits in the target's own directory
  // because a rename replaces a file atomically only within one file system.
  std::string prefix = target.filename().string();
  prefix.insert(prefix.begin(), '.');
  prefix.push_back('.');
  for (const auto& abandoned :
       runtime::abandonedWriterTemporaries(directory, prefix, kSavingSuffix)) {
    // Failing to remove a leftover must not stop the save, so the error is dropped.
    std::error_code ignored;
    fs::remove(abandoned, ignored);
  }
  const auto temporary = directory / runtime::writerTemporaryName(prefix, kSavingSuffix);
  try {
    auto writer = std::make_shared<mx::io::FileWriter>(temporary.string());
    if (!writer->is_open()) {
      throw fs::filesystem_error("Cannot write prompt cache file", temporary,
                                 std::error_code(errno, std::generic_category()));
    }
    // Set before the tensors are written, so their data does not sit in a file with a different
    // mode in the meantime.
    if (mode && ::chmod(temporary.c_str(), *mode) != 0) {
      throw fs::filesystem_error("Cannot write prompt cache file", temporary,
                                 std::error_code(errno, std::generic_category()));
    }
    // The writer is moved in, so no reference remains here to keep the file open during the sync
    // and rename that follow.
    mx::save_safetensors(std::move(writer), std::move(arrays), std::move(meta));
    // The data has to reach the disk before the rename; otherwise a power loss could leave the
    // target's name on an incomplete file.
    runtime::syncFile(temporary);
    fs::rename(temporary, target);
  } catch (...) {
    // The overload with an error code does not throw, so a failed removal can't replace the error
    // that is passed on.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// A user-metadata key is stored as "1.<key>" and read back by splitting at dots, dropping
// empty pieces: keys with empty pieces would not come back as written.
bool roundTrips(const std::string& key) {
  // "a.b" comes back unchanged, but "a..b" would come back as "a.b" and could collide with another
  // key.
  if (key.empty() || key.front() == '.' || key.back() == '.') return false;
  return key.find("..") == std::string::npos;
}

}  // namespace

ContinuationStateError ContinuationStateError::missingState(const std::string& model,
                                                            const std::string& key) {
  return {Kind::missingState, model, key,
          model + " cannot continue a warm prompt cache without the model state key '" + key +
              "'. Restore the cache with loadPromptCacheSnapshot(url:) and pass the snapshot to "
              "ChatSession(_:promptCache:); a file saved without model state must be rebuilt."};
}

ContinuationStateError ContinuationStateError::unsupportedBatchContinuation(
    const std::string& model) {
  // No single state key is at fault here, so the key field stays empty.
  return {Kind::unsupportedBatchContinuation, model, "",
          model +
              " cannot continue a warm prompt cache for more than one batch row. Continue "
              "each row with its own cache and state."};
}

// Starts at nesting depth 0, so the nesting limit counts from the given layer. The class name is
// expected without a marker.
KVCachePtr restorePromptCacheLayer(const std::string& className, std::vector<mx::array> state,
                                   const std::vector<std::string>& metaState) {
  return restoreLayer(className, std::move(state), metaState, 0);
}

void savePromptCache(const std::string& path, const KVCacheList& cache,
                     const PromptCacheMetadata& metadata,
                     const std::optional<LMOutput::State>& state) {
  // Both key checks finish before a cache is read or a file touched, so a refused key leaves an
  // existing file as it was.
  for (const auto& [key, value] : metadata) {
    if (startsWith(key, kStatePrefix)) {
      throw KVCacheError("User metadata uses the reserved prompt cache state namespace");
    }
  }
  for (const auto& [key, value] : metadata) {
    if (!roundTrips(key)) {
      throw KVCacheError("User metadata key '" + key +
                         "' cannot be read back from a prompt cache (empty or dotted pieces)");
    }
  }
  std::map<std::string, mx::array> entries;
  // A state without serializable arrays is written like no state at all: no marker, version or
  // count.
  if (state) entries = state->serializableArrays();
  // The marker is carried by the class names, and a file without caches has none, so the loader
  // would refuse it.
  if (!entries.empty() && cache.empty()) {
    throw KVCacheError("Model state requires at least one prompt cache");
  }
  std::unordered_map<std::string, mx::array> arrays;
  std::unordered_map<std::string, std::string> meta;
  for (size_t i = 0; i < cache.size(); ++i) {
    // For cache 1, the first array is named "1.0", the first meta string "0.1.0" and the class
    // name "2.1".
    const std::string index = std::to_string(i);
    auto arraysOfCache = cache[i]->state();
    for (size_t j = 0; j < arraysOfCache.size(); ++j) {
      arrays.insert_or_assign(index + "." + std::to_string(j), arraysOfCache[j]);
    }
    auto strings = cache[i]->metaState();
    for (size_t j = 0; j < strings.size(); ++j)
      meta["0." + index + "." + std::to_string(j)] = strings[j];
    meta["2." + index] = (entries.empty() ? "" : kMarker) + promptCacheClassName(*cache[i]);
  }
  for (const auto& [key, value] : metadata) meta["1." + key] = value;
  if (!entries.empty()) {
    // Reserved entries share the "1." group with the user's keys. They can't collide, since keys
    // with the reserved prefix were refused above.
    meta["1." + kStateVersionKey] = "1";
    meta["1." + kStateCountKey] = std::to_string(entries.size());
    // Numbers follow the sorted key order of the map, and the tensor and its key string get the
    // same number; the loader pairs them by it.
    size_t d = 0;
    for (const auto& [key, array] : entries) {
      arrays.insert_or_assign(kStateTensorPrefix + std::to_string(d), array);
      meta["1." + kStatePrefix + std::to_string(d) + "_key"] = key;
      ++d;
    }
  }
  writeContainer(path, std::move(arrays), std::move(meta));
}

PromptCacheSnapshot loadPromptCacheSnapshot(const std::string& path) {
  checkContainer(path);
  auto [arrays, metadata] = readContainer(path);
  auto unflattened = unflattenPromptCacheMetadata(metadata);
  // Removes the state from both arrays and user metadata, and its presence decides how the class
  // names are read in the next step.
  auto state = extractModelState(arrays, unflattened.user);
  stripCompatibilityMarkers(unflattened.classNames, state.has_value());
  // The lists are walked in parallel below, so each cache needs an entry in both.
  if (unflattened.metaStates.size() != unflattened.classNames.size()) {
    throw KVCacheError("Mismatch in cache counts");
  }
  const size_t count = unflattened.classNames.size();
  auto grouped = groupPromptCacheArrays(arrays, count);
  PromptCacheSnapshot snapshot;
  for (size_t i = 0; i < count; ++i) {
    // An exception from one layer ends the load as a whole; no partly filled snapshot is returned.
    snapshot.cache.push_back(restorePromptCacheLayer(
        unflattened.classNames[i], std::move(grouped[i]), unflattened.metaStates[i]));
  }
  snapshot.metadata = std::move(unflattened.user);
  snapshot.state = std::move(state);
  return snapshot;
}

std::pair<KVCacheList, PromptCacheMetadata> loadPromptCache(const std::string& path) {
  auto snapshot = loadPromptCacheSnapshot(path);
  // Refuses instead of returning the caches alone, because the caller would not notice that the
  // model state was lost.
  if (snapshot.state) {
    throw KVCacheError(
        "Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it");
  }
  return {std::move(snapshot.cache), std::move(snapshot.metadata)};
}

}  // namespace VantrelCommon
