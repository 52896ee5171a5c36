// The service with a scripted backend, for the process tests. Settings (test-only):
//   ORLET_TEST_IDLE_MS, ORLET_TEST_GRACE_MS  shorter idle timeout and cancel grace
//   ORLET_TEST_FRAME_MS                      shorter partial-frame timeout
//   ORLET_TEST_EXIT_MARKER                   file an exit handler appends a line to, after
//                                            the line of background work that ended (and
//                                            that of tables destroyed under a compilation)
//   ORLET_TEST_START_LOG                     file this process appends its pid to
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "service/ServiceMain.h"
#include "support/ScriptedBackend.h"

namespace {

std::chrono::milliseconds setting(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  return std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
}

std::string gExitMarker;

void markExit(const char* line) {
  if (!gExitMarker.empty()) std::ofstream(gExitMarker, std::ios::app) << line << "\n";
}

void writeExitMarker() {
  markExit("exit handler ran");
}

}  // namespace

int main() {
  if (const char* log = std::getenv("ORLET_TEST_START_LOG"); log && *log) {
    std::ofstream(log, std::ios::app) << ::getpid() << "\n";
  }
  if (const char* marker = std::getenv("ORLET_TEST_EXIT_MARKER"); marker && *marker) {
    gExitMarker = marker;
    std::atexit(writeExitMarker);
  }
  service::ServiceTimeouts timeouts{setting("ORLET_TEST_IDLE_MS", std::chrono::seconds(60)),
                                    setting("ORLET_TEST_GRACE_MS", std::chrono::seconds(30)),
                                    setting("ORLET_TEST_FRAME_MS", std::chrono::seconds(10))};
  return service::serviceMain(
      [] {
        return std::make_shared<service::testing::ScriptedBackend>(
            [] { markExit("background work finished"); },
            [] { markExit("tables destroyed while a compilation read them"); });
      },
      timeouts);
}
