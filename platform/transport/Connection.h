#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/Logger.h"
#include "transport/Interfaces.h"
#include "transport/Socket.h"

namespace transport {

namespace detail {
class ConnectionSet;
}

// The service's end of one client connection, set up like an XPC connection: the
// delegate sets the requirement, the exported object, the remote interface and the
// invalidation handler, then resumes it. After resume() the peer is checked on the
// connection's own thread; a peer that fails the check never reaches the exported object.
// Messages are handed to the exported object on that thread, one at a time. Frames to the
// client are queued and written by a writer thread, so sending never blocks. The
// invalidation handler runs exactly once, when the connection ends for any reason after
// resume(), and only after the last message of the connection has been handed over (on the
// connection's thread, or in resume() when no thread could be started for it). A frame that
// has begun must be complete within the partial-frame timeout. All methods may be called
// from any thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using ErrorHandler = std::function<void(const std::string& reason)>;

  // Frames queued beyond this many bytes mean the client does not read: the connection ends.
  static constexpr std::size_t kMaxQueuedBytes = 64u * 1024 * 1024;

  Connection(Socket socket, std::shared_ptr<detail::ConnectionSet> set, logging::Logger logger,
             std::chrono::milliseconds partialFrameTimeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  void setCodeSigningRequirement(std::string requirement);
  void setExportedInterface(Interface interface);
  void setExportedObject(std::shared_ptr<OrletLLMServiceProtocol> object);
  void setRemoteObjectInterface(Interface interface);
  void setInvalidationHandler(std::function<void()> handler);
  // The client's progress object. Calls on it after the connection ended are dropped and
  // reported to the error handler.
  std::shared_ptr<OrletLLMProgressProtocol> remoteObjectProxyWithErrorHandler(ErrorHandler handler);
  // Starts serving; when no thread can be started for it, the connection ends at once.
  void resume();
  void invalidate();

  bool isInvalidated() const;
  // Waits until every queued frame has been written, the connection ended, or the deadline.
  bool flush(std::chrono::steady_clock::time_point deadline);
  // Queues one encoded frame; false once the connection has ended.
  bool send(std::string frame);

 private:
  // Starts one of the connection's threads; false (logged) when none can be had.
  bool startThread(void (Connection::*body)());
  // The reader thread: serves, then reports the end.
  void readLoop();
  void run();
  void serve();
  void readerEnded();
  void writeLoop();
  Reply makeReply(std::uint64_t callID);

  Socket socket_;
  std::shared_ptr<detail::ConnectionSet> set_;
  logging::Logger logger_;
  std::chrono::milliseconds partialFrameTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> requirement_;
  Interface exportedInterface_{};
  Interface remoteInterface_{};
  std::shared_ptr<OrletLLMServiceProtocol> exported_;
  std::function<void()> invalidationHandler_;
  std::deque<std::string> outgoing_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool resumed_ = false;
  bool invalidated_ = false;
};

}  // namespace transport
