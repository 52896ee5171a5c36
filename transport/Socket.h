#pragma once

#include <filesystem>

namespace transport {

// An owned socket (or other) file descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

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
