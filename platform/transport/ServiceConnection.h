#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transport/Interfaces.h"
#include "transport/Socket.h"

namespace transport {

// The transport's own setting: the service executable to start when nothing listens.
inline constexpr const char* kServiceExecutableVariable = "ORLET_SERVICE_EXECUTABLE";

struct ServiceConnectionOptions {
  // Started when nothing listens on the service's socket; ORLET_SERVICE_EXECUTABLE wins.
  std::optional<std::filesystem::path> serviceExecutable;
  // How long to wait for a started service to listen.
  std::chrono::milliseconds startTimeout{30000};
  // Connections that end before the service accepted them are retried this many times in
  // all (nothing sent on them reached the service).
  int connectAttempts = 3;
};

// The client's end of a connection to a service, set up like an XPC connection to a
// named service. resume() connects on a thread of its own, starting the service when
// nothing listens (one start for any number of racing clients, serialized by a lock file
// in the runtime directory). Messages sent before the service accepted the connection are
// kept and sent again on a retried connection. Replies and progress are delivered on the
// connection's thread. The invalidation handler runs exactly once when the connection
// ends; replies still outstanding then are dropped and reported to the proxy's error
// handler. The connection's thread keeps the state it uses alive itself, so the last
// reference may be dropped anywhere, also inside one of the connection's own callbacks.
// All methods may be called from any thread.
class ServiceConnection {
 public:
  using ErrorHandler = std::function<void(const std::string& reason)>;

  static std::shared_ptr<ServiceConnection> create(std::string serviceName,
                                                   ServiceConnectionOptions options = {});
  ServiceConnection(const ServiceConnection&) = delete;
  ServiceConnection& operator=(const ServiceConnection&) = delete;
  // Invalidates and joins the connection's thread (from that thread itself: lets it end).
  ~ServiceConnection();

  void setRemoteObjectInterface(Interface interface);
  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<OrletLLMProgressProtocol> object);
  void setInvalidationHandler(std::function<void()> handler);
  std::shared_ptr<OrletLLMServiceProtocol> remoteObjectProxyWithErrorHandler(ErrorHandler handler);
  void resume();
  void invalidate();
  // Blocks until the service accepted the connection (true) or the connection ended or the
  // timeout passed (false). Messages sent before are then sure to reach the service.
  bool waitForAcceptance(std::chrono::milliseconds timeout);

  struct State;

 private:
  ServiceConnection(std::string serviceName, ServiceConnectionOptions options);

  std::shared_ptr<State> state_;
  std::mutex threadMutex_;
  bool resumed_ = false;
  std::thread thread_;
};

// Connects to the service's socket, starting the executable first if nothing listens.
// Throws TransportError when the service cannot be reached or started in time.
Socket connectOrStartService(std::string_view serviceName, const ServiceConnectionOptions& options);

}  // namespace transport
