#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

// What the generation step of one request hands to the response.
struct Outcome {
  std::string text;
  std::int64_t promptTokens = 0;
  std::int64_t outputTokens = 0;
  double promptSeconds = 0;
  double generateSeconds = 0;
  // Guided requests: what the schema cost before the first model step (its compilation, the
  // reserves), which neither the prompt nor the generation time holds.
  std::optional<double> guidedSetupSeconds;
};

}  // namespace engine
