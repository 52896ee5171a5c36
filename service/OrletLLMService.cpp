/*
 * Connects incoming connections to the coordinator through one event channel. The start call,
 * connection handlers and invalidation callbacks hold or use the same inbox, and a single task
 * runs the coordinator on what arrives there. Counters flow back through a shared Status that the
 * accessors read under its lock.
 */
#include "service/OrletLLMService.h"

#include "service/ConnectionHandler.h"
#include "service/OrletLLMInterfaces.h"
#include "transport/Connection.h"

namespace service {

OrletLLMService::OrletLLMService(std::shared_ptr<OrletLLMBackend> backend, Duration idleTimeout,
                                 Duration cancelGrace, std::optional<std::string> peerRequirement,
                                 std::function<void()> onIdle, std::function<void()> onStuck,
                                 CoordinatorClocks clocks)
    : status_(std::make_shared<Status>()),
      peerRequirement_(std::move(peerRequirement)),
      coordinator_(std::make_unique<Coordinator>(std::move(backend), idleTimeout, cancelGrace,
                                                 status_, std::move(onIdle), std::move(onStuck),
                                                 clocks)),
      inbox_(std::make_shared<runtime::Channel<Event>>()),
      eventTask_([inbox = inbox_, coordinator = coordinator_.get()] {
        runEvents(*inbox, *coordinator);
      }) {}

OrletLLMService::~OrletLLMService() {
  // Finishing the inbox lets runEvents return, and the wait then keeps the coordinator alive until
  // the task has stopped using its raw pointer.
  inbox_->finish();
  eventTask_.wait();
}

void OrletLLMService::start() {
  inbox_->post(Event::start());
}

bool OrletLLMService::shouldAcceptNewConnection(
    transport::Listener&, const std::shared_ptr<transport::Connection>& connection) {
  // Without a requirement there is nothing to check a peer against, so every connection is
  // refused.
  if (!peerRequirement_) return false;
  connection->setCodeSigningRequirement(*peerRequirement_);
  auto handler = std::make_shared<ConnectionHandler>(inbox_, uuid::UUID::random(), connection);
  connection->setExportedInterface(OrletLLMInterfaces::service());
  connection->setExportedObject(handler);
  connection->setRemoteObjectInterface(OrletLLMInterfaces::progress());
  // Captures the inbox and the connection id rather than this service, so a late invalidation does
  // not touch a destroyed object.
  connection->setInvalidationHandler(
      [inbox = inbox_, id = handler->connectionID()] { inbox->post(Event::connectionClosed(id)); });
  // Resumed last, once the requirement, interfaces, exported object and invalidation handler are
  // in place.
  connection->resume();
  return true;
}

// Each accessor locks separately, so values from two calls may belong to different moments.
bool OrletLLMService::isExiting() const {
  return status_->read([](const auto& v) { return v.isExiting; });
}
std::int64_t OrletLLMService::requestsReceived() const {
  return status_->read([](const auto& v) { return v.requestsReceived; });
}
std::int64_t OrletLLMService::requestsQueued() const {
  return status_->read([](const auto& v) { return v.requestsQueued; });
}
std::int64_t OrletLLMService::cancelsReceived() const {
  return status_->read([](const auto& v) { return v.cancelsReceived; });
}

}  // namespace service
