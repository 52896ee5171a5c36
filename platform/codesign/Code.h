#pragma once

#include <sys/types.h>

#include <optional>

#include "codesign/SigningInformation.h"
#include "runtime/FileDescriptor.h"

namespace codesign {

using runtime::FileDescriptor;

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
