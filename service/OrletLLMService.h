#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/Channel.h"
#include "runtime/Task.h"
#include "service/Coordinator.h"
#include "service/Event.h"
#include "service/OrletLLMBackend.h"
#include "service/Status.h"
#include "transport/Listener.h"

namespace service {

// The listener's delegate: owns the event stream and the coordinator with the task that
// drives it, and accepts each connection after putting the peer requirement on it. The
// status properties may be read from any thread.
class OrletLLMService final : public transport::ListenerDelegate {
 public:
  using Duration = Coordinator::Duration;

  OrletLLMService(std::shared_ptr<OrletLLMBackend> backend, Duration idleTimeout,
                  Duration cancelGrace, std::optional<std::string> peerRequirement,
                  std::function<void()> onIdle, std::function<void()> onStuck,
                  CoordinatorClocks clocks = {});
  OrletLLMService(const OrletLLMService&) = delete;
  OrletLLMService& operator=(const OrletLLMService&) = delete;
  // Finishes the event stream; the event task returns.
  ~OrletLLMService() override;

  // Posts the start event; called once, before the listener is resumed.
  void start();

  bool shouldAcceptNewConnection(transport::Listener& listener,
                                 const std::shared_ptr<transport::Connection>& connection) override;

  bool isExiting() const;
  std::int64_t requestsReceived() const;
  std::int64_t requestsQueued() const;
  std::int64_t cancelsReceived() const;

  // The sending end of the event stream.
  const std::shared_ptr<runtime::Channel<Event>>& inbox() const { return inbox_; }

 private:
  std::shared_ptr<Status> status_;
  std::optional<std::string> peerRequirement_;
  std::unique_ptr<Coordinator> coordinator_;
  std::shared_ptr<runtime::Channel<Event>> inbox_;
  runtime::Task<void> eventTask_;
};

}  // namespace service
