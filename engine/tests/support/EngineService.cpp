/*
 * Runs the service and its listener inside the test process and turns its asynchronous calls into
 * blocking ones. The constructor prepares the runtime directory, the service and the listener in
 * that order, then lets the listener run on a thread of its own. Each `call` opens a connection,
 * exports a `Recorder` on it and sleeps until the recorder has a reply or learns that the
 * connection ended. The recorder's mutex and condition variable are the one meeting point of the
 * connection's thread and the test's thread. The free functions build requests and read the
 * finished answers.
 */
#include "support/EngineService.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/OrletMLXBackend.h"
#include "service/OrletLLMCodeSigning.h"
#include "service/OrletLLMService.h"
#include "service/OrletLLMWire.h"
#include "transport/Listener.h"
#include "transport/RuntimeDirectory.h"
#include "transport/ServiceConnection.h"

namespace service {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// stage's enclosing type.
void PrintTo(const OrletLLMProgress::Stage& stage, std::ostream* out) {
  *out << json::write(json::toJson(stage));
}
}  // namespace service

namespace engine::testing {
namespace {

using service::OrletLLMWire;

// Bounds each wait, not the whole call: a call with `cancelAfter` waits twice and can take up to
// ten minutes.
constexpr auto kReplyTimeout = std::chrono::minutes(5);

// Collects one call's progress and reply; both arrive on the connection's thread.
class Recorder final : public transport::OrletLLMProgressProtocol {
 public:
  // The lock's scope closes before the notification, so the woken thread does not run straight
  // into a mutex still held.
  void progress(service::Bytes bytes) override {
    {
      std::lock_guard lock(mutex);
      answer.progress.push_back(OrletLLMWire::decode<service::OrletLLMProgress>(bytes).stage);
    }
    changed.notify_all();
  }
  void reply(std::optional<service::Bytes> response, std::optional<service::Bytes> failure) {
    {
      std::lock_guard lock(mutex);
      if (response) answer.response = OrletLLMWire::decode<service::OrletLLMResponse>(*response);
      if (failure) answer.failure = OrletLLMWire::decode<service::OrletLLMFailure>(*failure);
      replied = true;
    }
    changed.notify_all();
  }
  // Kept apart from `replied`: a lost connection has to wake the waiting test, yet must not pass
  // for an answer.
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  // Guards the answer and both flags; waiters re-check them under it after each notification.
  std::mutex mutex;
  std::condition_variable changed;
  EngineService::Answer answer;
  bool replied = false;
  bool ended = false;
};

// The answers the tests wait for end within their token limits on every run.
constexpr std::uint64_t kSamplingSeed = 7;

}  // namespace

// The environment variable is set before the listener exists and before any client connects, so
// that both sides meet in the private directory. It belongs to the whole process, so a second
// instance alive at the same time would redirect the clients of the first.
EngineService::EngineService() {
  ::setenv(transport::kRuntimeDirectoryVariable, runtimeDirectory_.path().c_str(), 1);
  auto requirement =
      service::OrletLLMCodeSigning::requirement(service::OrletLLMCodeSigning::appIdentifier);
  service_ = std::make_unique<service::OrletLLMService>(
      std::make_shared<OrletMLXBackend>(kSamplingSeed), std::chrono::hours(1),
      std::chrono::hours(1), std::move(requirement), [] {}, [] {});
  listener_ = transport::Listener::serviceListener(OrletLLMWire::serviceName);
  // The delegate is in place before the listener resumes, so the first connection already finds
  // the service.
  listener_->setDelegate(service_.get());
  service_->start();
  listening_ = std::thread([this] { listener_->resume(); });
}

// Invalidating the listener comes first, as the join waits for `resume` to return. The service
// goes only after the join, because the listener holds it as a plain pointer.
EngineService::~EngineService() {
  listener_->invalidate();
  listening_.join();
  service_.reset();
  listener_.reset();
}

EngineService::Answer EngineService::call(
    const service::OrletLLMRequest& request,
    const std::optional<service::OrletLLMProgress::Stage>& cancelAfter) {
  auto recorder = std::make_shared<Recorder>();
  auto connection = transport::ServiceConnection::create(std::string(OrletLLMWire::serviceName));
  connection->setExportedObject(recorder);
  // Both callbacks share ownership of the recorder, so one that arrives after `call` has returned
  // still finds it alive.
  connection->setInvalidationHandler([recorder] { recorder->end(); });
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([](const std::string&) {});
  proxy->generate(OrletLLMWire::encode(request), [recorder](std::optional<service::Bytes> response,
                                                            std::optional<service::Bytes> failure) {
    recorder->reply(std::move(response), std::move(failure));
  });
  // A reply that came before this lock is not missed: the predicates are tested before the first
  // sleep.
  std::unique_lock lock(recorder->mutex);
  const auto finished = [&] { return recorder->replied || recorder->ended; };
  if (cancelAfter) {
    const auto reached = [&] {
      return finished() ||
             std::find(recorder->answer.progress.begin(), recorder->answer.progress.end(),
                       *cancelAfter) != recorder->answer.progress.end();
    };
    recorder->changed.wait_for(lock, kReplyTimeout, reached);
    // The wait also ends on a reply, a lost connection or the timeout, so the state is asked
    // again; after a timeout without the report the request is cancelled as well.
    if (!finished()) proxy->cancel(request.id.uuidString());
  }
  // Ending without a reply satisfies `finished` too, which is why the expectation also asks for
  // `replied`.
  const bool replied = recorder->changed.wait_for(lock, kReplyTimeout, finished);
  EXPECT_TRUE(replied && recorder->replied) << "no reply";
  // Copied under the lock, which is then released before the invalidation, because the
  // invalidation handler calls `end` and that takes the same mutex.
  Answer answer = recorder->answer;
  lock.unlock();
  connection->invalidate();
  return answer;
}

}  // namespace engine::testing

namespace engine::testing {

using Stage = service::OrletLLMProgress::Stage;

// Each request gets a random id, the one `call` names when it cancels.
service::OrletLLMRequest request(const std::string& folder, service::OrletLLMLimits limits,
                                 std::optional<std::string> language, std::string system,
                                 std::string user, std::optional<std::string> jsonSchema) {
  return service::OrletLLMRequest(uuid::UUID::random(), folder, std::move(system), std::move(user),
                                  std::move(language), std::move(jsonSchema), limits);
}

service::OrletLLMLimits maxOutput(std::int64_t tokens) {
  return {tokens, std::nullopt, std::nullopt, std::nullopt};
}

bool loadedAModel(const EngineService::Answer& answer) {
  return !answer.progress.empty() && answer.progress.front() == Stage::loadingModel();
}

// The failure is not fatal: the test goes on with 0.
std::int64_t promptTokensOf(const EngineService::Answer& answer) {
  for (const auto& stage : answer.progress) {
    if (auto* reading = std::get_if<Stage::Reading>(&stage.value)) return reading->total;
  }
  ADD_FAILURE() << "no reading report";
  return 0;
}

// False for a response, for no answer at all and for a failure of another kind.
bool isEngineFailureWith(const EngineService::Answer& answer, std::string_view text) {
  const auto* engine =
      answer.failure ? answer.failure->get<service::OrletLLMFailure::Engine>() : nullptr;
  return engine && engine->detail.find(text) != std::string::npos;
}

std::string describe(const EngineService::Answer& answer) {
  if (answer.failure) return answer.failure->what();
  return answer.response ? "response «" + answer.response->text + "»" : "no answer";
}

}  // namespace engine::testing
