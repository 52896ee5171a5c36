#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

#include "engine/OrletMLXBackend.h"
#include "engine/SamplingSeed.h"
#include "service/ServiceMain.h"

// Exit status of a service whose environment holds an unreadable setting (sysexits' EX_CONFIG).
constexpr int kConfigurationError = 78;

int main() {
  std::optional<std::uint64_t> seed;
  try {
    seed = engine::samplingSeed(std::getenv(engine::kSamplingSeedVariable));
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "orlet-llm-service: %s\n", error.what());
    return kConfigurationError;
  }
  return service::serviceMain([seed] { return std::make_shared<engine::OrletMLXBackend>(seed); });
}
