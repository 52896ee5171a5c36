/*
 * Runs the client side of a service connection: finds or starts the service, sends calls and hands
 * back replies. A proxy encodes each call into a frame and passes it to State::send(), which
 * registers the expected reply and writes the frame. State::run(), on the connection's own thread,
 * connects, resends frames sent before acceptance, then reads and dispatches what arrives. However
 * a connection ends, State::end() settles it once and fails the calls still pending. Proxies,
 * handle and thread share State, where writeMutex is taken before mutex.
 */
#include "transport/ServiceConnection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "transport/Frame.h"
#include "transport/RuntimeDirectory.h"
#include "transport/TransportError.h"

namespace transport {

// What the connection's thread uses: shared between the handle and the thread, so that
// neither outlives it.
struct ServiceConnection::State {
  // A call waiting for its reply. It leaves the map under mutex, either in run(), which then calls
  // reply, or in end(), which calls errorHandler, so at most one of the two runs.
  struct Pending {
    Reply reply;
    ErrorHandler errorHandler;
  };

  State(std::string serviceName, ServiceConnectionOptions options)
      : serviceName(std::move(serviceName)), options(std::move(options)) {}

  // Sends an encoded frame (kept for a retry until the service accepted).
  void send(std::string frame, std::optional<std::pair<std::uint64_t, Reply>> pending,
            const ErrorHandler& errorHandler);
  std::uint64_t nextCallID();
  void run();
  void end(const std::string& reason);

  const std::string serviceName;
  const ServiceConnectionOptions options;

  std::mutex mutex;
  // Held while a whole frame is written, so frames from different threads do not mix, and while
  // the socket is replaced, so a writer's descriptor is not closed under it.
  std::mutex writeMutex;
  std::condition_variable acceptedChanged;
  Socket socket;
  std::shared_ptr<OrletLLMProgressProtocol> exported;
  std::function<void()> invalidationHandler;
  // Copies of the frames sent before acceptance, in sending order; emptied on acceptance or by
  // end().
  std::vector<std::string> unaccepted;
  std::map<std::uint64_t, Pending> pending;
  // Not reset on a retry: resent frames carry their old numbers, which must still match the
  // entries in pending.
  std::uint64_t callCounter = 1;
  bool accepted = false;
  bool invalidated = false;
};

namespace {

// The service's object as the client sees it.
class ServiceProxy final : public OrletLLMServiceProtocol {
 public:
  ServiceProxy(std::weak_ptr<ServiceConnection::State> connection,
               ServiceConnection::ErrorHandler errorHandler)
      : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

  void generate(Bytes request, Reply reply) override {
    auto connection = connection_.lock();
    if (!connection) return fail();
    const auto callID = connection->nextCallID();
    std::string frame;
    try {
      // Encoding comes before send(), so a request that cannot be encoded leaves no entry in
      // pending.
      frame = encodeFrame(GenerateFrame{callID, std::move(request)});
    } catch (const TransportError&) {
      return fail();
    }
    connection->send(std::move(frame), std::pair{callID, std::move(reply)}, errorHandler_);
  }
  void cancel(std::string requestID) override { sendOneWay(CancelFrame{std::move(requestID)}); }
  void shutdown() override { sendOneWay(ShutdownFrame{}); }

 private:
  void fail() {
    if (errorHandler_) errorHandler_("connection invalid");
  }
  // Registers nothing in pending, so the error handler hears of a failed encoding or an ended
  // connection, but not of a frame lost after it was sent.
  void sendOneWay(Frame frame) {
    auto connection = connection_.lock();
    if (!connection) return fail();
    std::string bytes;
    try {
      bytes = encodeFrame(frame);
    } catch (const TransportError&) {
      return fail();
    }
    connection->send(std::move(bytes), std::nullopt, errorHandler_);
  }

  // Weak, so a proxy the caller keeps does not keep the state alive; once the state is gone, calls
  // go to the error handler.
  std::weak_ptr<ServiceConnection::State> connection_;
  ServiceConnection::ErrorHandler errorHandler_;
};

// Starts the executable as a daemon: its own session, standard streams on /dev/null,
// default signal dispositions, reparented at once (the intermediate child exits).
void spawnDetached(const std::filesystem::path& executable) {
  int errorPipe[2];
  // Carries the errno of a failed exec back to the caller. Close-on-exec makes a successful exec
  // close the write end; with the parent's copy closed as well, the read below then sees end of
  // file.
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw TransportError(std::string("pipe: ") + std::strerror(errno));
  }
  // Built before the fork: in a process with several threads, another thread may hold the
  // allocator's lock at that moment, and an allocation in the child could then hang.
  const std::string path = executable.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    throw TransportError(std::string("fork: ") + std::strerror(errno));
  }
  if (intermediate == 0) {
    ::setsid();
    const pid_t service = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    if (service != 0) ::_exit(service < 0 ? 1 : 0);
    // A blocked signal mask and ignored signals survive exec, so they are reset here rather than
    // passed on to the service.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv);
    const int error = errno;
    [[maybe_unused]] const auto written = ::write(errorPipe[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(errorPipe[1]);
  int status = 0;
  // Reaps the intermediate child, which exits right after its fork, so no zombie is left behind.
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  int execError = 0;
  ssize_t n;
  do {
    n = ::read(errorPipe[0], &execError, sizeof execError);
  } while (n < 0 && errno == EINTR);
  ::close(errorPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execError)) {
    throw TransportError("cannot start " + path + ": " + std::strerror(execError));
  }
}

std::filesystem::path serviceExecutable(const ServiceConnectionOptions& options) {
  if (const char* value = std::getenv(kServiceExecutableVariable); value && *value) return value;
  if (options.serviceExecutable) return *options.serviceExecutable;
  throw TransportError("no service executable to start");
}

}  // namespace

Socket connectOrStartService(std::string_view serviceName,
                             const ServiceConnectionOptions& options) {
  const auto path = socketPath(serviceName);
  // No socket file, or a file nobody listens on. Other errors would not be cured by starting a
  // service, so they are thrown.
  auto isAbsent = [](int error) { return error == ENOENT || error == ECONNREFUSED; };
  if (Socket socket = connectTo(path); socket.valid()) return socket;
  if (!isAbsent(errno)) {
    throw TransportError("cannot connect to " + path.string() + ": " + std::strerror(errno));
  }
  // Held until this function returns, including the wait for the service to listen, so a racing
  // client gets the lock only when the outcome is known.
  FileLock lock(path.parent_path() / (std::string(serviceName) + ".start.lock"));
  // Another client may have started the service while this one waited for the lock.
  if (Socket socket = connectTo(path); socket.valid()) return socket;
  spawnDetached(serviceExecutable(options));
  const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  auto pause = std::chrono::milliseconds(2);
  for (;;) {
    if (Socket socket = connectTo(path); socket.valid()) return socket;
    if (!isAbsent(errno)) {
      throw TransportError("cannot connect to " + path.string() + ": " + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw TransportError("the service did not start listening on " + path.string());
    }
    std::this_thread::sleep_for(pause);
    // The waits grow as 2, 4, 8, 16, 32 and 64 ms, then stay at 100 ms.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

std::shared_ptr<ServiceConnection> ServiceConnection::create(std::string serviceName,
                                                             ServiceConnectionOptions options) {
  return std::shared_ptr<ServiceConnection>(
      new ServiceConnection(std::move(serviceName), std::move(options)));
}

ServiceConnection::ServiceConnection(std::string serviceName, ServiceConnectionOptions options)
    : state_(std::make_shared<State>(std::move(serviceName), std::move(options))) {}

ServiceConnection::~ServiceConnection() {
  // Ending first shuts the socket down, so a thread blocked in a read wakes up and the join can
  // finish.
  state_->end("invalidated");
  std::lock_guard lock(threadMutex_);
  if (!thread_.joinable()) return;
  // The last reference was dropped in one of the connection's callbacks. A thread cannot join
  // itself; detaching is enough because its lambda holds the state.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ServiceConnection::setRemoteObjectInterface(Interface) {}
void ServiceConnection::setExportedInterface(Interface) {}

void ServiceConnection::setExportedObject(std::shared_ptr<OrletLLMProgressProtocol> object) {
  std::lock_guard lock(state_->mutex);
  state_->exported = std::move(object);
}

void ServiceConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->invalidationHandler = std::move(handler);
}

std::shared_ptr<OrletLLMServiceProtocol> ServiceConnection::remoteObjectProxyWithErrorHandler(
    ErrorHandler handler) {
  return std::make_shared<ServiceProxy>(state_, std::move(handler));
}

void ServiceConnection::resume() {
  std::lock_guard lock(threadMutex_);
  {
    std::lock_guard stateLock(state_->mutex);
    if (resumed_ || state_->invalidated) return;
  }
  resumed_ = true;
  try {
    thread_ = std::thread([state = state_] { state->run(); });
  } catch (const std::system_error& error) {
    state_->end(error.what());
  }
}

void ServiceConnection::invalidate() {
  state_->end("invalidated");
}

bool ServiceConnection::waitForAcceptance(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // An end also wakes the waiter, so a failed connection does not use up the whole timeout.
  state_->acceptedChanged.wait_for(lock, timeout,
                                   [&] { return state_->accepted || state_->invalidated; });
  return state_->accepted && !state_->invalidated;
}

std::uint64_t ServiceConnection::State::nextCallID() {
  std::lock_guard lock(mutex);
  return callCounter++;
}

void ServiceConnection::State::send(std::string frame,
                                    std::optional<std::pair<std::uint64_t, Reply>> call,
                                    const ErrorHandler& errorHandler) {
  std::lock_guard writeLock(writeMutex);
  int fd;
  {
    std::lock_guard lock(mutex);
    if (invalidated) {
      if (errorHandler) errorHandler("connection invalid");
      return;
    }
    // Registered before the write, so that even an immediate reply finds its entry.
    if (call) pending[call->first] = {std::move(call->second), errorHandler};
    if (!accepted) unaccepted.push_back(frame);
    // Without a socket yet, the frame waits in unaccepted and run() writes it after connecting.
    fd = socket.get();
  }
  // Written without mutex, so end() can still lock it and shut down the socket under a blocked
  // write.
  if (fd >= 0) writeAll(fd, frame);
}

void ServiceConnection::State::run() {
  int attempts = 0;
  for (;;) {
    Socket connected;
    try {
      connected = connectOrStartService(serviceName, options);
    } catch (const TransportError& error) {
      end(error.what());
      return;
    }
    {
      // Covers both the new socket and the resending: a concurrent send() either queued its frame
      // before this point or writes it after the older ones, so order holds and nothing goes out
      // twice.
      std::lock_guard writeLock(writeMutex);
      std::vector<std::string> resend;
      {
        std::lock_guard lock(mutex);
        if (invalidated) return;
        socket = std::move(connected);
        accepted = false;
        // Copied, not moved, since a further retry needs the same frames again.
        resend = unaccepted;
      }
      for (const auto& frame : resend) {
        if (!writeAll(socket.get(), frame)) break;
      }
    }
    const int fd = socket.get();
    bool protocolError = false;
    while (auto frame = readFrame(fd)) {
      if (std::holds_alternative<AcceptedFrame>(*frame)) {
        {
          std::lock_guard lock(mutex);
          accepted = true;
          unaccepted.clear();
        }
        acceptedChanged.notify_all();
      } else if (auto* reply = std::get_if<ReplyFrame>(&*frame)) {
        Reply callback;
        {
          std::lock_guard lock(mutex);
          auto it = pending.find(reply->callID);
          if (it != pending.end()) {
            // Moved out under the lock but called after it is released, so the callback may itself
            // send a new call. A reply with an unknown number is ignored.
            callback = std::move(it->second.reply);
            pending.erase(it);
          }
        }
        if (callback) callback(std::move(reply->response), std::move(reply->failure));
      } else if (auto* progress = std::get_if<ProgressFrame>(&*frame)) {
        std::shared_ptr<OrletLLMProgressProtocol> receiver;
        {
          std::lock_guard lock(mutex);
          receiver = exported;
        }
        if (receiver) receiver->progress(std::move(progress->progress));
      } else {
        protocolError = true;
        break;
      }
    }
    bool retry;
    {
      std::lock_guard writeLock(writeMutex);
      std::lock_guard lock(mutex);
      if (invalidated) return;
      // With connectAttempts at 3, the counter reaches 1 and 2 and retries, then 3 ends it: three
      // connections in all. After acceptance there is no retry, as the service may already have
      // acted on the frames.
      retry = !protocolError && !accepted && ++attempts < options.connectAttempts;
      if (retry) socket = Socket();
    }
    if (!retry) {
      end(protocolError ? "protocol error" : "connection closed");
      return;
    }
  }
}

void ServiceConnection::State::end(const std::string& reason) {
  std::map<std::uint64_t, Pending> dropped;
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex);
    // The first caller's reason wins; later calls do nothing.
    if (invalidated) return;
    invalidated = true;
    // send() checks invalidated under the same mutex, so no call can be added after this swap and
    // be forgotten.
    dropped.swap(pending);
    handler = std::move(invalidationHandler);
    exported.reset();
    unaccepted.clear();
    // Shut down, not closed: blocked reads and writes return, while the descriptor number stays
    // reserved for threads still using it.
    if (socket.valid()) ::shutdown(socket.get(), SHUT_RDWR);
  }
  acceptedChanged.notify_all();
  // Runs without the mutex, so handlers may call back into the connection. Calls fail in the order
  // of their numbers, before the invalidation handler runs.
  for (auto& [callID, call] : dropped) {
    if (call.errorHandler) call.errorHandler(reason);
  }
  if (handler) handler();
}

}  // namespace transport
