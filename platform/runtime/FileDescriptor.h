#pragma once

#include <filesystem>
#include <stdexcept>

namespace runtime {

// An owned file descriptor, closed when the owner goes away. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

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

// A path that names no regular file (after following links): a named pipe, a device, a socket or
// a directory.
class NotARegularFileError : public std::runtime_error {
 public:
  explicit NotARegularFileError(const std::filesystem::path& path);
};

// Opens a regular file for reading. What the path names is checked before it is opened, and the
// open never blocks (a named pipe put in its place meanwhile is refused once open), so reading a
// file from someone else's folder cannot hang the caller. Throws NotARegularFileError, and
// std::system_error when the file cannot be opened.
FileDescriptor openRegularFile(const std::filesystem::path& path);

}  // namespace runtime
