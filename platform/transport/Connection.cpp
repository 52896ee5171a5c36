/*
 * Serves one client over a socket with two threads. resume() registers the connection and starts
 * the reader, which checks the peer, starts the writer and turns incoming frames into calls on the
 * exported object. Replies and progress go the other way: makeReply() and ProgressProxy encode a
 * frame, send() queues it and writeLoop() writes it. mutex_ guards the settings, the queue and the
 * state flags. invalidate() is the common way out: it makes both threads stop, after which
 * readerEnded() reports the end.
 */
#include "transport/Connection.h"

#include <sys/socket.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "codesign/PeerCheck.h"
#include "transport/ConnectionSet.h"
#include "transport/Frame.h"

namespace transport {
namespace {

// The client's progress object as the service sees it.
class ProgressProxy final : public OrletLLMProgressProtocol {
 public:
  ProgressProxy(std::weak_ptr<Connection> connection, Connection::ErrorHandler errorHandler)
      : connection_(std::move(connection)), errorHandler_(std::move(errorHandler)) {}

  void progress(Bytes progress) override {
    auto connection = connection_.lock();
    bool sent = false;
    if (connection) {
      try {
        // An oversized frame makes encodeFrame() throw; that is reported to the handler just like
        // an ended connection.
        sent = connection->send(encodeFrame(ProgressFrame{std::move(progress)}));
      } catch (const std::exception&) {
        sent = false;
      }
    }
    if (!sent && errorHandler_) errorHandler_("connection invalid");
  }

 private:
  // Weak, so a proxy kept by the service does not keep an ended connection alive.
  std::weak_ptr<Connection> connection_;
  Connection::ErrorHandler errorHandler_;
};

}  // namespace

Connection::Connection(Socket socket, std::shared_ptr<detail::ConnectionSet> set,
                       logging::Logger logger, std::chrono::milliseconds partialFrameTimeout)
    : socket_(std::move(socket)),
      set_(std::move(set)),
      logger_(std::move(logger)),
      partialFrameTimeout_(partialFrameTimeout) {}

Connection::~Connection() = default;

void Connection::setCodeSigningRequirement(std::string requirement) {
  std::lock_guard lock(mutex_);
  requirement_ = std::move(requirement);
}

void Connection::setExportedInterface(Interface interface) {
  std::lock_guard lock(mutex_);
  exportedInterface_ = interface;
}

void Connection::setExportedObject(std::shared_ptr<OrletLLMServiceProtocol> object) {
  std::lock_guard lock(mutex_);
  exported_ = std::move(object);
}

void Connection::setRemoteObjectInterface(Interface interface) {
  std::lock_guard lock(mutex_);
  remoteInterface_ = interface;
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  invalidationHandler_ = std::move(handler);
}

std::shared_ptr<OrletLLMProgressProtocol> Connection::remoteObjectProxyWithErrorHandler(
    ErrorHandler handler) {
  {
    std::lock_guard lock(mutex_);
    // Null unless setRemoteObjectInterface() was called with the progress interface first.
    if (remoteInterface_ != kProgressInterface) return nullptr;
  }
  return std::make_shared<ProgressProxy>(weak_from_this(), std::move(handler));
}

void Connection::resume() {
  {
    std::lock_guard lock(mutex_);
    if (resumed_ || invalidated_) return;
    resumed_ = true;
  }
  // Must come before the thread starts: readerEnded() lowers the count that add() raises, and a
  // short-lived reader could otherwise get there first.
  set_->add(shared_from_this());
  if (!startThread(&Connection::readLoop)) {
    // No reader will run, so this thread does its closing steps; the invalidation handler then
    // runs inside resume().
    invalidate();
    readerEnded();
  }
}

bool Connection::startThread(void (Connection::*body)()) {
  // Counted before the thread exists, so waitForThreads() cannot see zero while one is about to
  // start. The catch below takes the count back.
  set_->threadStarted();
  try {
    // The thread is detached; the captured pointer keeps the connection alive until the body has
    // returned.
    std::thread([self = shared_from_this(), body] {
      ((*self).*body)();
      self->set_->threadEnded();
    }).detach();
    return true;
  } catch (const std::system_error& error) {
    set_->threadEnded();
    logger_.error("cannot serve a connection: {}", logging::pub(std::string(error.what())));
    return false;
  }
}

void Connection::readLoop() {
  run();
  readerEnded();
}

void Connection::readerEnded() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock so it can run only once, and called after unlocking so it may call
    // back into the connection.
    handler = std::move(invalidationHandler_);
    invalidationHandler_ = nullptr;
  }
  // Before the handler, so that by the time it runs the connection no longer counts towards the
  // listener's limit.
  set_->ended();
  if (handler) handler();
}

void Connection::invalidate() {
  {
    std::lock_guard lock(mutex_);
    // Later calls do nothing, so the reader, the writer, send() and the listener may each end the
    // connection without coordinating.
    if (invalidated_) return;
    invalidated_ = true;
    outgoing_.clear();
    queuedBytes_ = 0;
    exported_.reset();
    // Not resumed: nobody is told, as for a connection the delegate refused.
    if (!resumed_) invalidationHandler_ = nullptr;
  }
  // Wakes the writer and callers of flush(). The shutdown after it makes blocked reads and writes
  // on the socket return, yet leaves the descriptor open for threads still using it.
  changed_.notify_all();
  ::shutdown(socket_.get(), SHUT_RDWR);
}

bool Connection::isInvalidated() const {
  std::lock_guard lock(mutex_);
  return invalidated_;
}

bool Connection::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the writer removes a frame before writing it, and writing_
  // covers that gap. An ended connection also gives true, so true does not prove delivery.
  return changed_.wait_until(lock, deadline,
                             [&] { return invalidated_ || (outgoing_.empty() && !writing_); });
}

bool Connection::send(std::string frame) {
  bool overflow = false;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return false;
    queuedBytes_ += frame.size();
    // A total of exactly 64 MiB still passes; one byte more ends the connection. The refused
    // frame's size stays in the count only until invalidate() resets it.
    overflow = queuedBytes_ > kMaxQueuedBytes;
    if (!overflow) outgoing_.push_back(std::move(frame));
  }
  if (overflow) {
    logger_.error("client does not read its messages; closing the connection");
    // Called after the lock is released, because invalidate() takes the same non-recursive mutex.
    invalidate();
    return false;
  }
  changed_.notify_all();
  return true;
}

Reply Connection::makeReply(std::uint64_t callID) {
  // Shared because a std::function can be copied: a call through one copy must silence the others
  // too.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [weak = weak_from_this(), callID, called](std::optional<Bytes> response,
                                                   std::optional<Bytes> failure) {
    if (called->exchange(true)) return;
    auto self = weak.lock();
    if (!self) return;
    std::string frame;
    try {
      frame = encodeFrame(ReplyFrame{callID, std::move(response), std::move(failure)});
    } catch (const std::exception&) {
      // A reply too large to encode is replaced by one with neither slot set, whose body is just
      // 14 bytes, so the client's call still gets an answer.
      frame = encodeFrame(ReplyFrame{callID, std::nullopt, std::nullopt});
    }
    self->send(std::move(frame));
  };
}

void Connection::run() {
  try {
    serve();
  } catch (const std::exception& error) {
    logger_.error("connection failed: {}", logging::pub(std::string(error.what())));
  }
  // Reached after a refused peer, end of stream or an exception alike; it also stops the writer,
  // if one was started.
  invalidate();
}

void Connection::serve() {
  std::string requirement;
  {
    std::lock_guard lock(mutex_);
    if (exportedInterface_ != kServiceInterface) {
      logger_.fault("connection resumed without the service interface");
    }
    requirement = requirement_.value_or("");
  }
  const auto verdict = codesign::checkPeer(socket_.get(), requirement);
  if (!verdict.admitted) {
    logger_.notice("refused a connection: {}", logging::pub(verdict.reason));
    return;
  }
  // Started only after the check, so a refused peer is sent nothing, not even the accepted frame.
  if (!startThread(&Connection::writeLoop)) return;
  send(encodeFrame(AcceptedFrame{}));

  while (auto frame = readFrame(socket_.get(), partialFrameTimeout_)) {
    std::shared_ptr<OrletLLMServiceProtocol> exported;
    {
      std::lock_guard lock(mutex_);
      // The copy keeps the object alive during the call even if another thread invalidates the
      // connection and drops exported_. Null here means there is nothing to call, and serving
      // ends.
      exported = exported_;
    }
    if (!exported) break;
    if (auto* generate = std::get_if<GenerateFrame>(&*frame)) {
      exported->generate(std::move(generate->request), makeReply(generate->callID));
    } else if (auto* cancel = std::get_if<CancelFrame>(&*frame)) {
      exported->cancel(std::move(cancel->requestID));
    } else if (std::holds_alternative<ShutdownFrame>(*frame)) {
      exported->shutdown();
    } else {
      logger_.error("client sent a frame of the service side; closing the connection");
      break;
    }
  }
}

void Connection::writeLoop() {
  for (;;) {
    std::string frame;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return invalidated_ || !outgoing_.empty(); });
      if (invalidated_) return;
      frame = std::move(outgoing_.front());
      outgoing_.pop_front();
      queuedBytes_ -= frame.size();
      // Set under the same lock as the removal, so flush() never sees an empty queue with a frame
      // still unwritten.
      writing_ = true;
    }
    // Written without the lock, so a slow client does not hold up send().
    const bool ok = writeAll(socket_.get(), frame);
    {
      std::lock_guard lock(mutex_);
      writing_ = false;
    }
    changed_.notify_all();
    if (!ok) {
      invalidate();
      return;
    }
  }
}

}  // namespace transport
