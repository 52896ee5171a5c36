/*
 * Closes owned descriptors and opens regular files for reading, testing the file type both before
 * and after the open.
 */
#include "runtime/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace runtime {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

NotARegularFileError::NotARegularFileError(const std::filesystem::path& path)
    : std::runtime_error(path.string() + " is not a regular file") {}

FileDescriptor openRegularFile(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), path.string());
  if (!S_ISREG(status.st_mode)) throw NotARegularFileError(path);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), path.string());
  // Asks the opened descriptor, since the path may name another file by now. A throw from here on
  // closes fd.
  if (::fstat(fd.get(), &status) != 0)
    throw std::system_error(errno, std::generic_category(), path.string());
  if (!S_ISREG(status.st_mode)) throw NotARegularFileError(path);
  return fd;
}

}  // namespace runtime
