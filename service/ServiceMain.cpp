#include "service/ServiceMain.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "logging/Logger.h"
#include "service/OrletLLMCodeSigning.h"
#include "service/OrletLLMService.h"
#include "service/OrletLLMWire.h"
#include "transport/Listener.h"
#include "transport/TransportError.h"

namespace service {
namespace {

// Kept for the life of the process, never destroyed (the exit actions run while other
// threads still use them).
OrletLLMService* gService = nullptr;
OrletLLMBackend* gBackend = nullptr;
transport::Listener* gListener = nullptr;

constexpr auto kIdleFlushTimeout = std::chrono::seconds(5);
constexpr auto kStuckFlushTimeout = std::chrono::seconds(2);

// Signalled by SIGTERM's handler; the termination thread waits on it.
int gTermination = -1;

void exitNormally() {
  if (gListener) {
    gListener->stopAccepting();
    gListener->flush(kIdleFlushTimeout);
  }
  if (!gBackend || gBackend->finishBackgroundWork()) std::exit(0);
  // Work that did not end in time still uses what the standard exit's handlers would destroy:
  // the answers are sent, so the process ends with what it wrote flushed, and without them.
  const logging::Logger logger(std::string(OrletLLMWire::serviceName), "service");
  logger.error("background work did not end in time; exiting without the exit handlers");
  std::fflush(nullptr);
  ::_exit(0);
}

void exitImmediately() {
  if (gListener) {
    gListener->stopAccepting();
    gListener->flush(kStuckFlushTimeout);
  }
  ::_exit(1);
}

// Ends the process at once: threads that did start still run, and the objects that own them
// (some of them static) cannot be destroyed under them.
[[noreturn]] void cannotStart(const logging::Logger& logger, const std::exception& error) {
  logger.error("cannot start: {}", logging::pub(std::string(error.what())));
  ::_exit(2);
}

void onTermination(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(gTermination, &one, sizeof one);
  errno = saved;
}

// SIGTERM, as a service manager stops a service, is taken whichever thread it reaches and
// held until the termination thread runs.
void catchTermination() {
  gTermination = ::eventfd(0, EFD_CLOEXEC);
  if (gTermination < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  struct sigaction action {};
  action.sa_handler = onTermination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

// Ends the service as a shutdown does once SIGTERM came: no new connection is accepted (the
// socket file goes), the queued and running requests are answered `cancelled`, and the process
// exits with status 0.
void startTerminationThread(const logging::Logger& logger) {
  std::thread([logger] {
    std::uint64_t count = 0;
    while (::read(gTermination, &count, sizeof count) < 0) {
      if (errno != EINTR) return;
    }
    logger.info("terminated: shutting down");
    gListener->stopAccepting();
    gService->inbox()->post(Event::shutdown());
  }).detach();
}

}  // namespace

int serviceMain(const BackendFactory& makeBackend, ServiceTimeouts timeouts) {
  ::signal(SIGPIPE, SIG_IGN);
  const logging::Logger logger(std::string(OrletLLMWire::serviceName), "service");
  // Under a low thread limit the backend's or the service's first threads cannot start: that
  // ends the process with its reason, never with an exception nobody catches.
  try {
    catchTermination();
    auto backend = makeBackend();
    gBackend = backend.get();
    auto requirement = OrletLLMCodeSigning::requirement(OrletLLMCodeSigning::appIdentifier);
    if (!requirement)
      logger.error("no team identifier in the own identity record; refusing every connection");
    gService = new OrletLLMService(std::move(backend), timeouts.idleTimeout, timeouts.cancelGrace,
                                   std::move(requirement), exitNormally, exitImmediately);
  } catch (const std::exception& error) {
    cannotStart(logger, error);
  }
  try {
    transport::ListenerOptions options;
    options.partialFrameTimeout = timeouts.partialFrameTimeout;
    gListener = transport::Listener::serviceListener(OrletLLMWire::serviceName, options).release();
  } catch (const transport::TransportError& error) {
    logger.error("cannot listen: {}", logging::pub(std::string(error.what())));
    return 2;
  }
  gListener->setDelegate(gService);
  try {
    startTerminationThread(logger);
    gService->start();
  } catch (const std::exception& error) {
    cannotStart(logger, error);
  }
  gListener->resume();
  return 0;
}

}  // namespace service
