#pragma once

#include <string>
#include <string_view>

namespace codesign {

struct PeerVerdict {
  bool admitted = false;
  // Why the peer was refused (empty when admitted); for the log, never sent to the peer.
  std::string reason;
};

// Admits the peer of a connected Unix-domain socket only when the kernel-verified peer
// credentials show this process's own effective user, and the identity record of the
// executable the peer runs satisfies the requirement text (see Requirement). A text that
// does not parse admits nobody.
PeerVerdict checkPeer(int socketFd, std::string_view requirementText);

}  // namespace codesign
