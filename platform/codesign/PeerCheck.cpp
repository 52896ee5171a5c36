/*
 * Decides whether a socket's peer may be admitted, through a chain of checks that stops at the
 * first failure and returns its reason. The chain runs from requirement text to peer user,
 * process, executable and identity record, each step using the result of the one before.
 */
#include "codesign/PeerCheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include "codesign/Code.h"
#include "codesign/Requirement.h"

namespace codesign {

PeerVerdict checkPeer(int socketFd, std::string_view requirementText) {
  // Parsed first, so an unusable text refuses before the socket is queried.
  const auto requirement = Requirement::parse(requirementText);
  if (!requirement) return {false, "unusable requirement"};
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return {false, "no peer credentials"};
  }
  // Compares with the effective user, and does so before the peer's executable is opened.
  if (credentials.uid != ::geteuid()) return {false, "peer runs as another user"};
  const auto code = copyPeer(socketFd);
  if (!code) return {false, "peer process not found"};
  const auto staticCode = copyStaticCode(*code);
  if (!staticCode) return {false, "peer executable not readable"};
  const auto information = copySigningInformation(*staticCode);
  if (!information) return {false, "peer executable has no identity record"};
  if (!requirement->isSatisfiedBy(*information)) {
    return {false, "peer identity does not satisfy the requirement"};
  }
  return {true, {}};
}

}  // namespace codesign
