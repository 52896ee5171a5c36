#pragma once

// The prepared checkpoint of a rotation-quantized model directory: the converted weights kept as
// one safetensors file beside the sources, with a manifest of the source files (names, sizes,
// modification times) it was made from. A later load reuses it while the manifest still matches
// and converts nothing. Only a complete file ever carries the final name: each write goes to a
// temporary file of its own, hidden and outside the source listing, and is renamed over the
// target in one step, so concurrent loads of one directory (threads or processes) never see a
// half-written prepared checkpoint.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelLLM {

namespace ParoQuantPreparedCheckpoint {

inline constexpr const char* fileName = "prepared_checkpoint.safetensors";
// Files of these names are never source weights.
const std::set<std::string>& excludedFileNames();
// The metadata entry holding the manifest's JSON text.
inline constexpr const char* manifestMetadataKey = "paroquant.prepared_checkpoint.manifest";

struct Manifest {
  struct Source {
    std::string name;          // last path component
    std::int64_t size = 0;     // bytes
    std::int64_t mtimeNs = 0;  // content modification time, ns since 1970-01-01 UTC
    bool operator==(const Source&) const = default;
  };
  static constexpr int currentFormatVersion = 1;
  int formatVersion = currentFormatVersion;
  std::vector<Source> sources;  // sorted by name
  bool operator==(const Manifest&) const = default;

  // {"formatVersion":…,"sources":[{"name":…,"size":…,"mtimeNs":…}]}, compact, in this order.
  std::string json() const;
  // Every key is required, unknown keys are ignored; nothing for any other text.
  static std::optional<Manifest> fromJSON(const std::string& text);
};

// The directory's safetensors files (exact extension) in listing order, without hidden files and
// the excluded names. Throws the listing error.
std::vector<std::filesystem::path> sourceWeightFiles(const std::filesystem::path& directory);

// The manifest of the source weights and "config.json"; throws when an attribute cannot be read
// (for example a missing "config.json").
Manifest currentManifest(const std::filesystem::path& directory);

// The prepared checkpoint's arrays when its manifest equals `expected`; otherwise nothing, and
// an unreadable or stale file is deleted. Never throws.
std::optional<VantrelCommon::Weights> loadPreparedCheckpoint(const std::filesystem::path& directory,
                                                             const Manifest& expected);

// Whether a volume with `capacity` free bytes (none when unknown) takes a write of `estimate`
// bytes: it needs twice the estimate.
bool hasRoomFor(std::optional<std::int64_t> capacity, std::int64_t estimate);

// Writes the arrays with the manifest. The arrays are expected to be evaluated already, so the
// write runs no computation of its own beside the caller's. First removes the temporary files
// that writers killed midway left in the directory (those whose process has ended). Failures are
// logged, never thrown; the next load then converts again.
void writePreparedCheckpoint(const VantrelCommon::Weights& arrays, const Manifest& manifest,
                             const std::filesystem::path& directory);

}  // namespace ParoQuantPreparedCheckpoint

}  // namespace VantrelLLM
