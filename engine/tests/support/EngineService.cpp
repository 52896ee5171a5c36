#include "support/EngineService.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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

namespace engine::testing {
namespace {

using service::OrletLLMWire;

constexpr auto kReplyTimeout = std::chrono::minutes(5);

// Collects one call's progress and reply; both arrive on the connection's thread.
class Recorder final : public transport::OrletLLMProgressProtocol {
 public:
  void progress(service::Bytes bytes) override {
    std::lock_guard lock(mutex);
    answer.progress.push_back(OrletLLMWire::decode<service::OrletLLMProgress>(bytes).stage);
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
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  EngineService::Answer answer;
  bool replied = false;
  bool ended = false;
};

}  // namespace

EngineService::EngineService() {
  ::setenv(transport::kRuntimeDirectoryVariable, runtimeDirectory_.path().c_str(), 1);
  auto requirement =
      service::OrletLLMCodeSigning::requirement(service::OrletLLMCodeSigning::appIdentifier);
  service_ = std::make_unique<service::OrletLLMService>(
      std::make_shared<OrletMLXBackend>(), std::chrono::hours(1), std::chrono::hours(1),
      std::move(requirement), [] {}, [] {});
  listener_ = transport::Listener::serviceListener(OrletLLMWire::serviceName);
  listener_->setDelegate(service_.get());
  service_->start();
  listening_ = std::thread([this] { listener_->resume(); });
}

EngineService::~EngineService() {
  listener_->invalidate();
  listening_.join();
  service_.reset();
  listener_.reset();
}

EngineService::Answer EngineService::call(const service::OrletLLMRequest& request) {
  auto recorder = std::make_shared<Recorder>();
  auto connection = transport::ServiceConnection::create(std::string(OrletLLMWire::serviceName));
  connection->setExportedObject(recorder);
  connection->setInvalidationHandler([recorder] { recorder->end(); });
  connection->resume();
  auto proxy = connection->remoteObjectProxyWithErrorHandler([](const std::string&) {});
  proxy->generate(OrletLLMWire::encode(request), [recorder](std::optional<service::Bytes> response,
                                                            std::optional<service::Bytes> failure) {
    recorder->reply(std::move(response), std::move(failure));
  });
  std::unique_lock lock(recorder->mutex);
  const bool replied = recorder->changed.wait_for(
      lock, kReplyTimeout, [&] { return recorder->replied || recorder->ended; });
  EXPECT_TRUE(replied && recorder->replied) << "no reply";
  Answer answer = recorder->answer;
  lock.unlock();
  connection->invalidate();
  return answer;
}

}  // namespace engine::testing
