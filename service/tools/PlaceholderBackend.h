#pragma once

#include "service/OrletLLMBackend.h"
#include "service/OrletLLMFailure.h"

namespace service {

// Stands in for the engine backend until it is built: every request fails with `engine`.
class PlaceholderBackend final : public OrletLLMBackend {
 public:
  OrletLLMResponse run(const OrletLLMRequest&, const Progress&, std::stop_token) override {
    throw OrletLLMFailure::engine("engine backend not built");
  }
};

}  // namespace service
