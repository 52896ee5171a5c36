#pragma once

#include <sys/types.h>

#include <optional>

#include "codesign/SigningInformation.h"

namespace codesign {

// An owned file descriptor.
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

// A running process, held by a pidfd so that a recycled pid can never stand in for it.
struct Code {
  pid_t pid = 0;
  FileDescriptor pidfd;
};

// The executable file a process runs.
struct StaticCode {
  FileDescriptor executable;
};

// The running process itself.
std::optional<Code> copySelf();
// The peer process of a connected Unix-domain socket: the kernel's SO_PEERPIDFD where
// available, else a pidfd opened from the SO_PEERCRED pid (a small window in which the
// peer could exit and its pid be reused; see the README).
std::optional<Code> copyPeer(int socketFd);
// The executable of a process. None if the process has ended, also if it ended while its
// executable was being opened (so the file cannot belong to a later process).
std::optional<StaticCode> copyStaticCode(const Code& code);
// The identity record of the executable.
std::optional<SigningInformation> copySigningInformation(const StaticCode& code);

}  // namespace codesign
