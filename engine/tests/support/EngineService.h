#pragma once

// The service with the engine backend, hosted in the test process on the real socket in a
// private runtime directory, and one-call clients over that socket. The test executable carries
// the client's identity record, so the service's peer check admits it.

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "service/OrletLLMFailure.h"
#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "test-support/TempFolder.h"

namespace service {
class OrletLLMService;
}
namespace transport {
class Listener;
}

namespace engine::testing {

class EngineService {
 public:
  struct Answer {
    std::vector<service::OrletLLMProgress::Stage> progress;
    std::optional<service::OrletLLMResponse> response;
    std::optional<service::OrletLLMFailure> failure;
  };

  EngineService();
  ~EngineService();
  EngineService(const EngineService&) = delete;
  EngineService& operator=(const EngineService&) = delete;

  // Sends the request on a connection of its own and waits for its one reply, with the progress
  // that came before it.
  Answer call(const service::OrletLLMRequest& request);

 private:
  test_support::TempFolder runtimeDirectory_;
  std::unique_ptr<service::OrletLLMService> service_;
  std::unique_ptr<transport::Listener> listener_;
  std::thread listening_;
};

}  // namespace engine::testing
