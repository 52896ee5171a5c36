/*
 * Runs one invocation of the client, from the arguments to the exit status. runClient blocks the
 * interrupt signals, parses the options and hands over to the function for the chosen mode. That
 * function opens a connection, makes a call through a proxy and, for the two generating modes,
 * sleeps on a shared Outcome. The reply, a proxy error or the end of the connection fills the
 * Outcome and wakes it. Answers go to standard output, while progress and errors go to standard
 * error.
 */
#include "client/RunClient.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "client/AnswerText.h"
#include "client/ClientOptions.h"
#include "client/ExitStatus.h"
#include "client/ProgressDisplay.h"
#include "json/DecodingError.h"
#include "json/Parse.h"
#include "service/OrletLLMFailure.h"
#include "service/OrletLLMInterfaces.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "service/OrletLLMWire.h"
#include "transport/ServiceConnection.h"
#include "uuid/UUID.h"

#ifndef ORLET_SERVICE_EXECUTABLE_DEFAULT
#define ORLET_SERVICE_EXECUTABLE_DEFAULT ""
#endif

namespace client {
namespace {

using service::Bytes;

// How long a shutdown call may wait to be accepted before the service counts as unreachable.
constexpr auto kAcceptTimeout = std::chrono::seconds(60);

// A file's whole content, or why it cannot be read ("Is a directory": a folder opens like a
// file, and only reading it fails).
struct FileContent {
  std::optional<std::string> text;
  std::string reason;
};

FileContent readFile(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return {std::nullopt, std::strerror(errno)};
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    // A signal cut the read short before any data came, so the same read is tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Saved first, because close may overwrite errno.
      const int error = errno;
      ::close(descriptor);
      return {std::nullopt, std::strerror(error)};
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return {std::move(text), {}};
}

// Receives progress from the service.
class ProgressReceiver final : public transport::OrletLLMProgressProtocol {
 public:
  explicit ProgressReceiver(std::shared_ptr<ProgressDisplay> display)
      : display_(std::move(display)) {}
  void progress(Bytes bytes) override {
    // The display is null when progress is switched off or standard error is not a terminal;
    // progress is then dropped without being decoded.
    if (!display_) return;
    try {
      // An undecodable progress message is skipped, since it only affects the display and the
      // final reply can still arrive.
      display_->show(service::OrletLLMWire::decode<service::OrletLLMProgress>(bytes).stage);
    } catch (const json::DecodingError&) {
    }
  }

 private:
  std::shared_ptr<ProgressDisplay> display_;
};

// The outcome of one call: the reply's two slots, or the reason the connection ended.
struct Outcome {
  // Guards the fields below, which are written by connection callbacks and read by the waiting
  // function. The callbacks hold the Outcome by shared_ptr, so it stays alive if one runs after
  // that function has returned.
  std::mutex mutex;
  std::condition_variable changed;
  bool replied = false;
  std::optional<Bytes> response;
  std::optional<Bytes> failure;
  std::optional<std::string> lost;

  void wait() {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so a reply that came before wait was called is not
    // missed. Both replied and lost may be set; callers test replied first, so a connection that
    // ends after the reply does not discard it.
    changed.wait(lock, [&] { return replied || lost; });
  }
};

// Builds a connection whose end is recorded in outcome. A null exported object is passed by the
// modes that show no progress.
std::shared_ptr<transport::ServiceConnection> connect(
    std::shared_ptr<transport::OrletLLMProgressProtocol> exported,
    const std::shared_ptr<Outcome>& outcome) {
  transport::ServiceConnectionOptions options;
  // Only a non-empty build-time path replaces the default that the options carry.
  if (std::string(ORLET_SERVICE_EXECUTABLE_DEFAULT).size() > 0) {
    options.serviceExecutable = ORLET_SERVICE_EXECUTABLE_DEFAULT;
  }
  auto connection = transport::ServiceConnection::create(
      std::string(service::OrletLLMWire::serviceName), options);
  connection->setRemoteObjectInterface(service::OrletLLMInterfaces::service());
  connection->setExportedInterface(service::OrletLLMInterfaces::progress());
  connection->setExportedObject(std::move(exported));
  connection->setInvalidationHandler([outcome] {
    {
      std::lock_guard lock(outcome->mutex);
      // The first reason is kept: a more precise one from the proxy's error handler is not
      // replaced by this general text.
      if (!outcome->lost) outcome->lost = "connection to the service ended";
    }
    outcome->changed.notify_all();
  });
  // Resumed last, once the interfaces, the exported object and the invalidation handler are in
  // place.
  connection->resume();
  return connection;
}

std::shared_ptr<transport::OrletLLMServiceProtocol> proxyFor(
    transport::ServiceConnection& connection, const std::shared_ptr<Outcome>& outcome) {
  return connection.remoteObjectProxyWithErrorHandler([outcome](const std::string& reason) {
    {
      std::lock_guard lock(outcome->mutex);
      if (!outcome->lost) outcome->lost = reason;
    }
    outcome->changed.notify_all();
  });
}

transport::Reply replyInto(const std::shared_ptr<Outcome>& outcome) {
  return [outcome](std::optional<Bytes> response, std::optional<Bytes> failure) {
    {
      std::lock_guard lock(outcome->mutex);
      // Set even when both slots are empty, so an empty reply still ends the wait and is told
      // apart from a lost connection.
      outcome->replied = true;
      outcome->response = std::move(response);
      outcome->failure = std::move(failure);
    }
    outcome->changed.notify_all();
  };
}

// Turns the first interrupt into a cancel of the request; a second one gives up (without a
// first action, the first one does).
void watchInterrupts(std::function<void()> onFirst) {
  std::thread([onFirst = std::move(onFirst)] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int count = 0;
    for (;;) {
      int signal = 0;
      // sigwait takes a pending signal only if it is blocked in every thread, which runClient
      // arranges before any thread starts. The thread is detached and loops until the process
      // exits.
      if (sigwait(&signals, &signal) != 0) continue;
      // With an action, count 1 runs it and count 2 exits with 130. With an empty function, count
      // 1 already exits. SIGINT and SIGTERM share the count.
      if (++count == 1 && onFirst) {
        onFirst();
      } else {
        ::_exit(kExitInterrupted);
      }
    }
  }).detach();
}

// The request id of raw request bytes (their "id" member), for a cancel.
std::optional<std::string> requestID(const Bytes& bytes) {
  try {
    const auto document = json::parse(bytes);
    const auto id = document.find("id");
    if (id != document.end() && id->is_string()) return id->get<std::string>();
  } catch (const std::exception&) {
  }
  // Bytes that do not parse or have no string id give no value; runRaw still sends them and merely
  // has nothing to cancel by.
  return std::nullopt;
}

int runShutdown() {
  auto outcome = std::make_shared<Outcome>();
  auto connection = connect(nullptr, outcome);
  proxyFor(*connection, outcome)->shutdown();
  // Shutdown has no reply slot, so acceptance of the call is what is waited for, not the Outcome.
  if (!connection->waitForAcceptance(kAcceptTimeout)) {
    std::fprintf(stderr, "orlet-llm: the service could not be reached\n");
    return kExitUnavailable;
  }
  connection->invalidate();
  return kExitSuccess;
}

int runRaw(const ClientOptions& options) {
  auto [bytes, reason] = readFile(options.rawFile);
  if (!bytes) {
    std::fprintf(stderr, "orlet-llm: cannot read %s: %s\n", options.rawFile.c_str(),
                 reason.c_str());
    return kExitNoInput;
  }
  auto outcome = std::make_shared<Outcome>();
  auto connection = connect(nullptr, outcome);
  auto proxy = proxyFor(*connection, outcome);
  std::function<void()> cancel;
  // The id must be read before the bytes are moved into generate below. The lambda keeps its own
  // copy of it and of the proxy.
  if (auto id = requestID(*bytes)) cancel = [proxy, id = *id] { proxy->cancel(id); };
  watchInterrupts(std::move(cancel));
  proxy->generate(std::move(*bytes), replyInto(outcome));
  outcome->wait();
  std::lock_guard lock(outcome->mutex);
  // Without a reply, wait can only have returned because lost is set, so reading it here is valid.
  if (!outcome->replied) {
    std::fprintf(stderr, "orlet-llm: %s\n", outcome->lost->c_str());
    return kExitUnavailable;
  }
  // Both slots are printed undecoded. A reply that carries a failure also exits with 0 in this
  // mode; only one with neither slot is a protocol error.
  std::cout << "response: " << outcome->response.value_or("(none)") << "\n"
            << "failure: " << outcome->failure.value_or("(none)") << "\n";
  std::cout.flush();
  if (!outcome->response && !outcome->failure) {
    std::fprintf(stderr, "orlet-llm: the service sent an empty reply\n");
    return kExitProtocol;
  }
  return kExitSuccess;
}

int runGenerate(const ClientOptions& options) {
  // Stays empty without a schema file; its presence later tells answerText whether the answer is a
  // JSON document.
  std::optional<std::string> schema;
  if (options.schemaFile) {
    auto [text, reason] = readFile(*options.schemaFile);
    if (!text) {
      std::fprintf(stderr, "orlet-llm: cannot read %s: %s\n", options.schemaFile->c_str(),
                   reason.c_str());
      return kExitNoInput;
    }
    schema = std::move(text);
  }
  const service::OrletLLMRequest request(uuid::UUID::random(), options.modelDirectory,
                                         options.systemPrompt, options.userPrompt, options.language,
                                         schema,
                                         {options.maxOutputTokens, options.maxPromptTokens,
                                          options.prefillStepSize, options.memoryLimitBytes});
  Bytes bytes;
  try {
    // Encoding happens before connecting, so a request that cannot be encoded ends as a usage
    // error without contacting the service.
    bytes = service::OrletLLMWire::encode(request);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orlet-llm: %s\n", error.what());
    return kExitUsage;
  }

  std::shared_ptr<ProgressDisplay> display;
  // Standard error is tested, not standard output, so the bar still shows when the answer is piped
  // elsewhere, and no control codes land in a redirected error log.
  if (options.showProgress && ::isatty(STDERR_FILENO)) {
    display = std::make_shared<ProgressDisplay>(stderr);
  }
  auto outcome = std::make_shared<Outcome>();
  auto connection = connect(std::make_shared<ProgressReceiver>(display), outcome);
  auto proxy = proxyFor(*connection, outcome);
  // Started before generate is called; a signal that came earlier is blocked and stays pending
  // until this thread takes it. The first interrupt only asks for a cancel, and the main thread
  // keeps waiting for the reply.
  watchInterrupts([proxy, id = request.id.uuidString(), display] {
    if (display) display->note("cancelling…");
    proxy->cancel(id);
  });
  proxy->generate(std::move(bytes), replyInto(outcome));
  outcome->wait();
  // Clears the status line before the answer or an error is printed, so that they do not share a
  // row.
  if (display) display->finish();

  std::lock_guard lock(outcome->mutex);
  if (!outcome->replied) {
    std::fprintf(stderr, "orlet-llm: %s\n", outcome->lost->c_str());
    return kExitUnavailable;
  }
  try {
    if (outcome->response) {
      // Decoded even when the raw JSON is to be printed, so an unreadable response gives the
      // protocol status instead of being passed on.
      const auto response =
          service::OrletLLMWire::decode<service::OrletLLMResponse>(*outcome->response);
      std::cout << (options.printJSON ? *outcome->response
                                      : answerText(response.text, schema.has_value()))
                << "\n";
      std::cout.flush();
      return kExitSuccess;
    }
    if (outcome->failure) {
      const auto failure =
          service::OrletLLMWire::decode<service::OrletLLMFailure>(*outcome->failure);
      // With --json the failure document goes to standard output, and the readable message goes to
      // standard error in either case.
      if (options.printJSON) std::cout << *outcome->failure << "\n";
      std::fprintf(stderr, "orlet-llm: %s\n", failure.what());
      return exitStatus(failure);
    }
  } catch (const json::DecodingError& error) {
    std::fprintf(stderr, "orlet-llm: unreadable reply: %s\n", error.what());
    return kExitProtocol;
  }
  std::fprintf(stderr, "orlet-llm: the service sent an empty reply\n");
  return kExitProtocol;
}

}  // namespace

int runClient(int argc, char** argv) {
  // Interrupts are taken by a thread of their own (sigwait), so block them everywhere.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask, so it must be set before the connection or the interrupt thread
  // is created; a thread with these signals unblocked could be killed by one instead of leaving it
  // to sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ClientOptions options;
  try {
    options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::fprintf(stderr, "orlet-llm: %s\n%s", error.what(), kUsage);
    return kExitUsage;
  }
  try {
    switch (options.mode) {
      case ClientOptions::Mode::help:
        std::fputs(kUsage, stdout);
        return kExitSuccess;
      case ClientOptions::Mode::shutdown:
        return runShutdown();
      case ClientOptions::Mode::raw:
        return runRaw(options);
      case ClientOptions::Mode::generate:
        return runGenerate(options);
    }
  } catch (const std::exception& error) {
    // Exceptions that the mode functions do not handle themselves, such as one thrown while
    // connecting, end here as unavailable.
    std::fprintf(stderr, "orlet-llm: %s\n", error.what());
    return kExitUnavailable;
  }
  // Each mode returns inside the switch, so this is reached only by a value outside the
  // enumeration.
  return kExitUsage;
}

}  // namespace client
