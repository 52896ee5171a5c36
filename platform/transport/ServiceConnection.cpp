#include "transport/ServiceConnection.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "transport/Frame.h"
#include "transport/RuntimeDirectory.h"
#include "transport/TransportError.h"

namespace transport {
namespace {

// The service's object as the client sees it.
class ServiceProxy final : public OrletLLMServiceProtocol {
 public:
  ServiceProxy(std::weak_ptr<ServiceConnection> connection,
               ServiceConnection::ErrorHandler errorHandler)
      : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

  void generate(Bytes request, Reply reply) override {
    auto connection = connection_.lock();
    if (!connection) return fail();
    const auto callID = connection->nextCallID();
    std::string frame;
    try {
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

  std::weak_ptr<ServiceConnection> connection_;
  ServiceConnection::ErrorHandler errorHandler_;
};

// Starts the executable as a daemon: its own session, standard streams on /dev/null,
// default signal dispositions, reparented at once (the intermediate child exits).
void spawnDetached(const std::filesystem::path& executable) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw TransportError(std::string("pipe: ") + std::strerror(errno));
  }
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
    if (service != 0) ::_exit(service < 0 ? 1 : 0);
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
  auto isAbsent = [](int error) { return error == ENOENT || error == ECONNREFUSED; };
  if (Socket socket = connectTo(path); socket.valid()) return socket;
  if (!isAbsent(errno)) {
    throw TransportError("cannot connect to " + path.string() + ": " + std::strerror(errno));
  }
  FileLock lock(path.parent_path() / (std::string(serviceName) + ".start.lock"));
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
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

std::shared_ptr<ServiceConnection> ServiceConnection::create(std::string serviceName,
                                                             ServiceConnectionOptions options) {
  return std::shared_ptr<ServiceConnection>(
      new ServiceConnection(std::move(serviceName), std::move(options)));
}

ServiceConnection::ServiceConnection(std::string serviceName, ServiceConnectionOptions options)
    : serviceName_(std::move(serviceName)), options_(std::move(options)) {}

ServiceConnection::~ServiceConnection() {
  end("invalidated");
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void ServiceConnection::setRemoteObjectInterface(Interface) {}
void ServiceConnection::setExportedInterface(Interface) {}

void ServiceConnection::setExportedObject(std::shared_ptr<OrletLLMProgressProtocol> object) {
  std::lock_guard lock(mutex_);
  exported_ = std::move(object);
}

void ServiceConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

std::shared_ptr<OrletLLMServiceProtocol> ServiceConnection::remoteObjectProxyWithErrorHandler(
    ErrorHandler handler) {
  return std::make_shared<ServiceProxy>(weak_from_this(), std::move(handler));
}

void ServiceConnection::resume() {
  std::lock_guard lock(mutex_);
  if (resumed_ || invalidated_) return;
  resumed_ = true;
  thread_ = std::thread([this] { run(); });
}

void ServiceConnection::invalidate() {
  end("invalidated");
}

bool ServiceConnection::waitForAcceptance(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  acceptedChanged_.wait_for(lock, timeout, [&] { return accepted_ || invalidated_; });
  return accepted_ && !invalidated_;
}

std::uint64_t ServiceConnection::nextCallID() {
  std::lock_guard lock(mutex_);
  return nextCallID_++;
}

void ServiceConnection::send(std::string frame,
                             std::optional<std::pair<std::uint64_t, Reply>> pending,
                             ErrorHandler errorHandler) {
  std::lock_guard writeLock(writeMutex_);
  int fd;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) {
      if (errorHandler) errorHandler("connection invalid");
      return;
    }
    if (pending) pending_[pending->first] = {std::move(pending->second), errorHandler};
    if (!accepted_) unaccepted_.push_back(frame);
    fd = socket_.get();
  }
  if (fd >= 0) writeAll(fd, frame);
}

void ServiceConnection::run() {
  int attempts = 0;
  for (;;) {
    Socket socket;
    try {
      socket = connectOrStartService(serviceName_, options_);
    } catch (const TransportError& error) {
      end(error.what());
      return;
    }
    {
      std::lock_guard writeLock(writeMutex_);
      std::vector<std::string> resend;
      {
        std::lock_guard lock(mutex_);
        if (invalidated_) return;
        socket_ = std::move(socket);
        accepted_ = false;
        resend = unaccepted_;
      }
      for (const auto& frame : resend) {
        if (!writeAll(socket_.get(), frame)) break;
      }
    }
    const int fd = socket_.get();
    bool protocolError = false;
    while (auto frame = readFrame(fd)) {
      if (std::holds_alternative<AcceptedFrame>(*frame)) {
        {
          std::lock_guard lock(mutex_);
          accepted_ = true;
          unaccepted_.clear();
        }
        acceptedChanged_.notify_all();
      } else if (auto* reply = std::get_if<ReplyFrame>(&*frame)) {
        Reply callback;
        {
          std::lock_guard lock(mutex_);
          auto it = pending_.find(reply->callID);
          if (it != pending_.end()) {
            callback = std::move(it->second.reply);
            pending_.erase(it);
          }
        }
        if (callback) callback(std::move(reply->response), std::move(reply->failure));
      } else if (auto* progress = std::get_if<ProgressFrame>(&*frame)) {
        std::shared_ptr<OrletLLMProgressProtocol> exported;
        {
          std::lock_guard lock(mutex_);
          exported = exported_;
        }
        if (exported) exported->progress(std::move(progress->progress));
      } else {
        protocolError = true;
        break;
      }
    }
    bool retry;
    {
      std::lock_guard writeLock(writeMutex_);
      std::lock_guard lock(mutex_);
      if (invalidated_) return;
      retry = !protocolError && !accepted_ && ++attempts < options_.connectAttempts;
      if (retry) socket_ = Socket();
    }
    if (!retry) {
      end(protocolError ? "protocol error" : "connection closed");
      return;
    }
  }
}

void ServiceConnection::end(const std::string& reason) {
  std::map<std::uint64_t, Pending> pending;
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
    pending.swap(pending_);
    handler = std::move(invalidationHandler_);
    exported_.reset();
    unaccepted_.clear();
    if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RDWR);
  }
  acceptedChanged_.notify_all();
  for (auto& [callID, call] : pending) {
    if (call.errorHandler) call.errorHandler(reason);
  }
  if (handler) handler();
}

}  // namespace transport
