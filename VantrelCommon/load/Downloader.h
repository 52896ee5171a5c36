#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace VantrelCommon {

// How far a download has come.
struct DownloadProgress {
  std::int64_t completedUnitCount = 0;
  std::int64_t totalUnitCount = 0;
};
// May be called from any thread.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// Brings the files of a model repository that match the patterns onto the disk. No conformer
// ships with this system.
class Downloader {
 public:
  virtual ~Downloader() = default;
  // The local directory holding the fetched files.
  virtual std::filesystem::path fetch(const std::string& id,
                                      const std::optional<std::string>& revision,
                                      const std::vector<std::string>& patterns, bool useLatest,
                                      const DownloadProgressHandler& progressHandler,
                                      std::stop_token stop) const = 0;
};

}  // namespace VantrelCommon
