#pragma once

// The service with the engine backend, hosted in the test process on the real socket in a
// private runtime directory, and one-call clients over that socket. The test executable carries
// the client's identity record, so the service's peer check admits it.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/OrletLLMFailure.h"
#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "test-support/TempFolder.h"

namespace service {
class OrletLLMService;
// For the tests' messages: the stage's JSON.
void PrintTo(const OrletLLMProgress::Stage& stage, std::ostream* out);
}  // namespace service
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
  // that came before it; with `cancelAfter`, the request is cancelled once that report arrived.
  Answer call(const service::OrletLLMRequest& request,
              const std::optional<service::OrletLLMProgress::Stage>& cancelAfter = std::nullopt);

 private:
  test_support::TempFolder runtimeDirectory_;
  std::unique_ptr<service::OrletLLMService> service_;
  std::unique_ptr<transport::Listener> listener_;
  std::thread listening_;
};

// Prompts this model answers in a few tokens.
inline constexpr const char* kShortAnswerSystem = "Answer with one word.";
inline constexpr const char* kShortAnswerUser = "What is the capital of France?";

service::OrletLLMRequest request(const std::string& folder, service::OrletLLMLimits limits,
                                 std::optional<std::string> language = std::nullopt,
                                 std::string system = kShortAnswerSystem,
                                 std::string user = kShortAnswerUser,
                                 std::optional<std::string> jsonSchema = std::nullopt);
service::OrletLLMLimits maxOutput(std::int64_t tokens);

// Whether the first progress report is loadingModel.
bool loadedAModel(const EngineService::Answer& answer);
// The prompt's token count as the first reading report gives it (a test failure without one).
std::int64_t promptTokensOf(const EngineService::Answer& answer);
// Whether the answer is an engine failure whose detail holds the text.
bool isEngineFailureWith(const EngineService::Answer& answer, std::string_view text);
// The failure's description, or the response's text.
std::string describe(const EngineService::Answer& answer);

}  // namespace engine::testing
