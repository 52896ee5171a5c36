#pragma once

// A whole-model bench running one case in a process of its own, so that the peak memory the case
// reports is its own and not that of writing its checkpoint or of the cases before it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "VantrelLLM/bench/support/ModelBenchOptions.h"

namespace benchsupport {

// Runs `program` (the bench's own argv[0]) on `arguments` (the case and folder it takes)
// followed by the options it measures with; false when that process fails.
inline bool runInOwnProcess(const char* program, const std::string& arguments,
                            const ModelBenchOptions& options) {
  std::string threads;
  for (int t : options.threads) {
    if (!threads.empty()) threads += ',';
    threads += std::to_string(t);
  }
  const std::string command = std::string("'") + program + "'" + arguments + " --prompt " +
                              std::to_string(options.prompt) + " --steps " +
                              std::to_string(options.steps) + " --threads " + threads +
                              " --membw '" + options.membw + "'";
  std::fflush(stdout);
  return std::system(command.c_str()) == 0;
}

}  // namespace benchsupport
