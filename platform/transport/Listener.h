#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/Logger.h"
#include "transport/Socket.h"

namespace transport {

class Connection;
class Listener;

namespace detail {
class ConnectionSet;
}

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Called on the listener's thread for each new connection. To accept, set the
  // connection up, resume it and return true; a refused connection is closed.
  virtual bool shouldAcceptNewConnection(Listener& listener,
                                         const std::shared_ptr<Connection>& connection) = 0;
};

// What a listener admits. A connection beyond maxConnections is closed at once, before
// anything is sent on it (its client sees it close before `accepted` and tries again); a
// client that has begun a frame must finish it within partialFrameTimeout.
struct ListenerOptions {
  std::size_t maxConnections = 64;
  std::chrono::milliseconds partialFrameTimeout{10000};
};

// The listening socket of one service. Inherited from systemd when the process was started
// by socket activation (LISTEN_PID/LISTEN_FDS), otherwise bound at
// socketPath(serviceName); a socket file left by an earlier process that no longer listens
// is replaced, a live one is not. stopAccepting, flush and invalidate may be called from
// any thread.
class Listener {
 public:
  // Throws TransportError when no listening socket can be had.
  static std::unique_ptr<Listener> serviceListener(std::string_view serviceName,
                                                   ListenerOptions options = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Invalidates.
  ~Listener();

  void setDelegate(ListenerDelegate* delegate);
  // Accepts connections on the calling thread. After stopAccepting() it stays blocked;
  // it returns only once invalidate() is called.
  void resume();
  // Stops accepting and closes the listening socket; a socket file this process created
  // is removed (an inherited one is systemd's and stays). Connections already accepted
  // go on. Returns once that is done, also where another thread stops it at the same time.
  void stopAccepting();
  // Waits until every frame queued on every connection has been written, or the timeout.
  bool flush(std::chrono::milliseconds timeout);
  // stopAccepting(), then ends every connection and waits for their threads; resume()
  // returns.
  void invalidate();

  bool isSocketActivated() const { return activated_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  Listener(Socket socket, bool activated, std::filesystem::path path, std::string serviceName,
           ListenerOptions options);
  void closeListeningSocket();
  void serve(Socket client);
  // Waits up to the delay for a wake-up; true when stopAccepting() was called.
  bool pause(std::chrono::milliseconds delay);

  Socket socket_;
  Socket wake_;
  bool activated_;
  std::filesystem::path path_;
  std::optional<std::pair<dev_t, ino_t>> boundFile_;
  logging::Logger logger_;
  ListenerOptions options_;
  std::shared_ptr<detail::ConnectionSet> connections_;
  bool atLimit_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  ListenerDelegate* delegate_ = nullptr;
  bool accepting_ = false;
  bool stopRequested_ = false;
  bool invalidated_ = false;
};

}  // namespace transport
