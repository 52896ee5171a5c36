#pragma once

#include <functional>
#include <stop_token>

#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"

namespace service {

// What generates behind the service. run() may be called from any thread (one request at a
// time from the coordinator), so implementations must be safe to share between threads.
class OrletLLMBackend {
 public:
  // May be called from any thread, any number of times, until run() returns.
  using Progress = std::function<void(const OrletLLMProgress::Stage&)>;

  virtual ~OrletLLMBackend() = default;

  // Returns the response, or throws: an OrletLLMFailure, runtime::CancellationError once a
  // stop was requested on the token (it must end soon after that), or any other error.
  virtual OrletLLMResponse run(const OrletLLMRequest& request, const Progress& progress,
                               std::stop_token token) = 0;

  // Stops the work run() left going after its answer (ahead of the next request, or given up on
  // at a cancellation) and waits for it to end, for a bounded time: false when some of it still
  // runs then. The service calls it with nothing running, just before the standard exit, whose
  // handlers destroy what that work still uses; after false it ends without them.
  virtual bool finishBackgroundWork() noexcept { return true; }
};

}  // namespace service
