/*
 * Picks, creates and checks the directory that holds the service sockets, and builds socket paths
 * inside it. Nothing is cached: each call reads the environment and checks the directory again.
 */
#include "transport/RuntimeDirectory.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "transport/TransportError.h"

namespace transport {

std::filesystem::path runtimeDirectory() {
  std::filesystem::path dir;
  if (const char* own = std::getenv(kRuntimeDirectoryVariable); own && *own) {
    dir = own;
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    dir = std::filesystem::path(xdg) / "orlet";
  } else {
    dir = "/tmp/orlet-" + std::to_string(::geteuid());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw TransportError("cannot create runtime directory " + dir.string() + ": " +
                         std::strerror(errno));
  }
  struct stat st;
  // lstat looks at the name itself, so a symbolic link is refused even when it leads to a proper
  // directory. Mode 0750 fails too, since 0750 & 077 leaves 050.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    throw TransportError("unsafe runtime directory " + dir.string() +
                         " (must be a directory of this user with mode 0700)");
  }
  return dir;
}

std::filesystem::path socketPath(std::string_view serviceName) {
  if (serviceName.empty() || serviceName.find('/') != std::string_view::npos ||
      serviceName == "." || serviceName == "..") {
    throw TransportError("invalid service name");
  }
  auto path = runtimeDirectory() / (std::string(serviceName) + ".sock");
  // Leaves room for the terminating null: with a sun_path of 108 bytes, 107 characters pass and
  // 108 do not.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    throw TransportError("socket path too long: " + path.string());
  }
  return path;
}

}  // namespace transport
