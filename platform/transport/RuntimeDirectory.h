#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace transport {

// The transport's own setting: the directory that holds the service sockets. When unset,
// $XDG_RUNTIME_DIR/orlet, or /tmp/orlet-<uid> without XDG_RUNTIME_DIR.
inline constexpr const char* kRuntimeDirectoryVariable = "ORLET_RUNTIME_DIR";

// The directory, created with mode 0700 if missing (its parent must exist). Throws
// TransportError when it cannot be created, or when it is not a directory owned by this
// user and closed to everybody else.
std::filesystem::path runtimeDirectory();

// <runtime directory>/<service name>.sock; throws TransportError for a service name that is
// not a plain file name or a path too long for a socket address.
std::filesystem::path socketPath(std::string_view serviceName);

}  // namespace transport
