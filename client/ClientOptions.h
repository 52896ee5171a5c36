/*
 * Holds what one command line asks for, with the defaults that apply when an option is absent;
 * parseOptions fills it or throws UsageError.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace client {

struct ClientOptions {
  enum class Mode { generate, shutdown, raw, help };
  Mode mode = Mode::generate;

  std::string modelDirectory;
  std::string systemPrompt;
  std::string userPrompt;
  std::optional<std::string> language;
  std::optional<std::string> schemaFile;
  std::int64_t maxOutputTokens = 512;
  // An empty optional means the option was not given, which differs from a given 0; it goes into
  // the request unset.
  std::optional<std::int64_t> maxPromptTokens;
  std::optional<std::int64_t> prefillStepSize;
  std::optional<std::int64_t> memoryLimitBytes;
  bool printJSON = false;
  bool showProgress = true;
  std::string rawFile;
};

// A command line that does not parse; what() says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

ClientOptions parseOptions(const std::vector<std::string>& arguments);

extern const char* const kUsage;

}  // namespace client
