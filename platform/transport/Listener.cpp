/*
 * Accepts clients on a Unix-domain socket and hands each to the delegate as a new Connection.
 * serviceListener() takes over a socket passed by systemd or binds its own, and resume() then runs
 * the accept loop on the calling thread until the listener is stopped. Stopping goes through
 * wake_, an eventfd polled next to the socket, and a handshake over accepting_ and changed_, so
 * the socket is closed only after the loop has left it. invalidate() goes on to end the
 * connections and wait for their threads.
 */
#include "transport/Listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "transport/Connection.h"
#include "transport/ConnectionSet.h"
#include "transport/RuntimeDirectory.h"
#include "transport/TransportError.h"

namespace transport {
namespace {

// systemd passes its sockets as consecutive descriptors starting at 3.
constexpr int kFirstInheritedFd = 3;

// The first socket systemd passed, if this process was started by socket activation.
Socket inheritedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds) return Socket();
  // The values are read before the variables are removed, as unsetting can invalidate the
  // pointers. Removing them keeps child processes from taking the descriptors for theirs.
  const long listenPid = std::strtol(pid, nullptr, 10);
  const long listenFds = std::strtol(fds, nullptr, 10);
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // The variables can be inherited from a parent process; they count only if they name this one.
  if (listenPid != ::getpid() || listenFds < 1) return Socket();
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(kFirstInheritedFd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 ||
      value != AF_UNIX) {
    throw TransportError("inherited socket is not a Unix-domain socket");
  }
  length = sizeof value;
  if (::getsockopt(kFirstInheritedFd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 ||
      value != SOCK_STREAM) {
    throw TransportError("inherited socket is not a stream socket");
  }
  length = sizeof value;
  if (::getsockopt(kFirstInheritedFd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 ||
      value != 1) {
    throw TransportError("inherited socket is not listening");
  }
  ::fcntl(kFirstInheritedFd, F_SETFD, FD_CLOEXEC);
  return Socket(kFirstInheritedFd);
}

}  // namespace

std::unique_ptr<Listener> Listener::serviceListener(std::string_view serviceName,
                                                    ListenerOptions options) {
  if (Socket inherited = inheritedSocket(); inherited.valid()) {
    // No path and no boundFile_ here: the socket file was not made by this process, so closing
    // leaves it in place.
    return std::unique_ptr<Listener>(
        new Listener(std::move(inherited), true, {}, std::string(serviceName), options));
  }
  const auto path = socketPath(serviceName);
  // Covers the probe, the removal and the bind as one step. Otherwise two starting processes could
  // both find no server, and the second would remove the socket the first had just bound.
  FileLock lock(path.parent_path() / (std::string(serviceName) + ".bind.lock"));
  // A socket file outlives its process, so its presence proves nothing; only a successful
  // connection shows a live server.
  if (connectTo(path).valid()) {
    throw TransportError("another process already serves " + path.string());
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw TransportError("cannot remove stale socket " + path.string() + ": " +
                         std::strerror(errno));
  }
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) throw TransportError(std::string("socket: ") + std::strerror(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), SOMAXCONN) != 0) {
    throw TransportError("cannot listen on " + path.string() + ": " + std::strerror(errno));
  }
  auto listener = std::unique_ptr<Listener>(
      new Listener(std::move(socket), false, path, std::string(serviceName), options));
  struct stat st;
  // Remembers which file was bound by device and inode, so closeListeningSocket() can recognise it
  // later.
  if (::stat(path.c_str(), &st) == 0) listener->boundFile_ = std::pair{st.st_dev, st.st_ino};
  return listener;
}

Listener::Listener(Socket socket, bool activated, std::filesystem::path path,
                   std::string serviceName, ListenerOptions options)
    : socket_(std::move(socket)),
      wake_(::eventfd(0, EFD_CLOEXEC)),
      activated_(activated),
      path_(std::move(path)),
      logger_(std::move(serviceName), "transport"),
      options_(options),
      connections_(std::make_shared<detail::ConnectionSet>()) {
  if (!wake_.valid()) throw TransportError(std::string("eventfd: ") + std::strerror(errno));
}

Listener::~Listener() {
  invalidate();
}

void Listener::setDelegate(ListenerDelegate* delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

// Blocks until invalidate() has been called, even when accepting stopped earlier; a second call
// during the loop returns at once.
void Listener::resume() {
  {
    std::unique_lock lock(mutex_);
    if (accepting_) return;
    // Stopped before it was started: the loop must not run on a socket that is closed or about to
    // be.
    if (stopRequested_) {
      changed_.wait(lock, [&] { return invalidated_; });
      return;
    }
    accepting_ = true;
  }
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logger_.fault("poll on the listening socket failed: {}", logging::pub(std::strerror(errno)));
      break;
    }
    // Looked at before the socket, so a stop wins over waiting clients. The eventfd is never read,
    // so once written it stays readable and pause() notices the stop as well.
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    Socket client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      // Out of descriptors or memory: the pending connection stays queued; try again soon
      // rather than spin on it.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        logger_.error("cannot accept a connection: {}", logging::pub(std::strerror(errno)));
        if (pause(std::chrono::milliseconds(100))) break;
      }
      continue;
    }
    serve(std::move(client));
  }
  std::unique_lock lock(mutex_);
  // From here on the loop no longer touches the socket, and stopAccepting(), waiting for this, may
  // close it.
  accepting_ = false;
  changed_.notify_all();
  changed_.wait(lock, [&] { return invalidated_; });
}

void Listener::serve(Socket client) {
  // Counts resumed connections that have not ended. With a limit of 2 and two being served, a
  // third client is dropped before the delegate hears of it.
  if (connections_->serving() >= options_.maxConnections) {
    // Logged once when the limit is reached, and again only after a client has got through in
    // between.
    if (!atLimit_) {
      logger_.error("serving {} connections, the most allowed; refusing new ones",
                    logging::pub(options_.maxConnections));
    }
    atLimit_ = true;
    return;
  }
  atLimit_ = false;
  ListenerDelegate* delegate;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the delegate is called without the lock, which it may need for calls back
    // into the listener.
    delegate = delegate_;
  }
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(std::move(client), connections_, logger_,
                                              options_.partialFrameTimeout);
    if (!delegate || !delegate->shouldAcceptNewConnection(*this, connection)) {
      // A refused connection was normally never resumed, so its invalidation handler is dropped
      // without being called.
      connection->invalidate();
    }
  } catch (const std::exception& error) {
    // Out of memory for this connection: it is dropped, the listener goes on.
    logger_.error("cannot set up a connection: {}", logging::pub(std::string(error.what())));
    if (connection) connection->invalidate();
  }
}

bool Listener::pause(std::chrono::milliseconds delay) {
  pollfd entry{wake_.get(), POLLIN, 0};
  // True when a stop was requested during the wait, false when the delay simply passed.
  return ::poll(&entry, 1, static_cast<int>(delay.count())) > 0;
}

void Listener::closeListeningSocket() {
  if (!socket_.valid()) return;
  if (boundFile_) {
    struct stat st;
    // Another process may have put its own socket at this path since; its file has a different
    // identity and is left alone.
    if (::stat(path_.c_str(), &st) == 0 && st.st_dev == boundFile_->first &&
        st.st_ino == boundFile_->second) {
      ::unlink(path_.c_str());
    }
  }
  socket_ = Socket();
}

void Listener::stopAccepting() {
  std::unique_lock lock(mutex_);
  if (stopRequested_) {
    // Stopped by another thread: its socket file is gone once that one has closed the socket.
    changed_.wait(lock, [&] { return !socket_.valid(); });
    return;
  }
  stopRequested_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  // Waits for the accept loop to leave. The delegate must therefore not stop the listener from
  // within shouldAcceptNewConnection(), which runs in that loop and would wait for itself.
  changed_.wait(lock, [&] { return !accepting_; });
  closeListeningSocket();
  changed_.notify_all();
}

bool Listener::flush(std::chrono::milliseconds timeout) {
  // Turned into one point in time, so all connections share the timeout instead of each getting
  // its own.
  return connections_->flush(std::chrono::steady_clock::now() + timeout);
}

void Listener::invalidate() {
  // Comes first, so the accept loop hands out no new connections while the existing ones are being
  // ended.
  stopAccepting();
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
  }
  changed_.notify_all();
  for (const auto& connection : connections_->live()) connection->invalidate();
  // Must not be reached from a connection's own thread, such as in a call on the exported object:
  // that thread would wait for its own end.
  connections_->waitForThreads();
}

}  // namespace transport
