/*
 * Connects to Unix stream sockets and takes exclusive file locks. connectTo reports failure
 * through an invalid Socket and errno, while FileLock throws.
 */
#include "transport/Socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/TransportError.h"

namespace transport {

Socket connectTo(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return Socket();
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return Socket();
  int result;
  do {
    result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Closing the socket may change errno, which connectOrStartService reads to tell an absent
    // service from other failures.
    const int saved = errno;
    socket = Socket();
    errno = saved;
  }
  return socket;
}

// An flock lasts while any copy of the descriptor is open; close-on-exec keeps a service started
// under the lock from holding it on.
FileLock::FileLock(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
  if (!fd_.valid()) {
    throw TransportError("cannot open lock file " + path.string() + ": " + std::strerror(errno));
  }
  while (::flock(fd_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throw TransportError("cannot lock " + path.string());
  }
}

}  // namespace transport
