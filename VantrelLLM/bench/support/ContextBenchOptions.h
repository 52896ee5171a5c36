#pragma once

// The command line of the decode bench commands over a list of context lengths:
// --contexts 128,2048, --decode <tokens> and --membw <binary>.

#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelLLM/bench/support/BenchArguments.h"
#include "test-support/SpeedFigures.h"

namespace benchsupport {

struct ContextBenchOptions {
  std::vector<int> contexts;
  int decodeTokens = 0;
  std::string membw;
};

// The options over `defaults` (std::invalid_argument for an unknown argument or an empty
// --contexts). Without --membw: the membw built for the run.
inline ContextBenchOptions readContextBenchOptions(int argc, char** argv,
                                                   ContextBenchOptions defaults) {
  ContextBenchOptions options = std::move(defaults);
  bool membwGiven = false;
  readArguments(argc, argv, [&](const std::string& name, auto value) {
    if (name == "--contexts") {
      options.contexts = integerList(value());
    } else if (name == "--decode") {
      options.decodeTokens = std::stoi(value());
    } else if (name == "--membw") {
      options.membw = value();
      membwGiven = true;
    } else {
      return false;
    }
    return true;
  });
  if (options.contexts.empty())
    throw std::invalid_argument("--contexts needs at least one context");
  if (!membwGiven) options.membw = test_support::buildMembw();
  return options;
}

}  // namespace benchsupport
