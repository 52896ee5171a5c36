#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "service/OrletLLMBackend.h"

namespace service {

struct ServiceTimeouts {
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds cancelGrace = std::chrono::seconds(30);
  // How long a client may take to finish a frame it has begun.
  std::chrono::milliseconds partialFrameTimeout = std::chrono::seconds(10);
};

using BackendFactory = std::function<std::shared_ptr<OrletLLMBackend>()>;

// The process entry: creates the backend, builds the peer requirement for the client's
// identifier, creates the service, takes the service's listening socket, makes the service
// its delegate, posts the start event and serves until an exit action ends the process:
// status 0 through the standard exit after idleness or shutdown, status 1 through the
// immediate exit (no exit handlers) when a cancelled job is stuck. Both first stop
// accepting and flush the replies already sent. SIGTERM shuts the service down as a shutdown
// request does. Background work of the backend that does not end in time after a shutdown or
// idleness ends the process with status 0 without the exit handlers. Exits at once with status 2,
// after logging why, when the backend or the service cannot be made (out of threads, say), and
// returns 2 when no listening socket can be had. Reads no environment of its own.
int serviceMain(const BackendFactory& makeBackend, ServiceTimeouts timeouts = {});

}  // namespace service
