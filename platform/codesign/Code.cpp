/*
 * Goes from a process to its executable and then to the identity record inside it. A process is
 * held as a pid plus a pidfd: the pid builds the /proc path, and the pidfd shows whether that pid
 * still means the same process. Each step returns nullopt on failure, so callers must test a
 * result before passing it on.
 */
#include "codesign/Code.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace codesign {
namespace {

int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd becomes readable once its process has exited.
bool isAlive(int pidfd) {
  // The zero timeout makes this a check without waiting. Only a timeout counts as alive; a poll
  // error (-1) is treated like an exit.
  pollfd entry{pidfd, POLLIN, 0};
  const int ready = ::poll(&entry, 1, 0);
  return ready == 0;
}

}  // namespace

std::optional<Code> copySelf() {
  const pid_t pid = ::getpid();
  FileDescriptor pidfd(pidfdOpen(pid));
  if (!pidfd.valid()) return std::nullopt;
  return Code{pid, std::move(pidfd)};
}

std::optional<Code> copyPeer(int socketFd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      credentials.pid <= 0) {
    return std::nullopt;
  }
  int fd = -1;
  length = sizeof fd;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) != 0) {
    // Only a kernel that does not know the option leads to the pid-based fallback; any other error
    // refuses the peer.
    if (errno != ENOPROTOOPT) return std::nullopt;
    fd = pidfdOpen(credentials.pid);
  }
  FileDescriptor pidfd(fd);
  if (!pidfd.valid()) return std::nullopt;
  return Code{credentials.pid, std::move(pidfd)};
}

// Checks the pidfd on both sides of the open, because the /proc path is looked up by pid number
// alone.
std::optional<StaticCode> copyStaticCode(const Code& code) {
  if (!code.pidfd.valid() || !isAlive(code.pidfd.get())) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(code.pid) + "/exe";
  FileDescriptor executable(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!executable.valid()) return std::nullopt;
  // Still alive after the open: the pid named this very process the whole time.
  if (!isAlive(code.pidfd.get())) return std::nullopt;
  return StaticCode{std::move(executable)};
}

std::optional<SigningInformation> copySigningInformation(const StaticCode& code) {
  if (!code.executable.valid()) return std::nullopt;
  return readSigningInformation(code.executable.get());
}

}  // namespace codesign
