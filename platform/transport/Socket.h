#pragma once

#include <filesystem>

#include "runtime/FileDescriptor.h"

namespace transport {

// An owned socket (or other) file descriptor.
using Socket = runtime::FileDescriptor;

// Connects a stream socket to the path; an invalid Socket on failure (errno set).
Socket connectTo(const std::filesystem::path& path);

// An exclusive flock on a lock file, held for the object's lifetime.
class FileLock {
 public:
  // Blocks until the lock is held; throws TransportError if the file cannot be opened.
  explicit FileLock(const std::filesystem::path& path);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;

 private:
  Socket fd_;
};

}  // namespace transport
