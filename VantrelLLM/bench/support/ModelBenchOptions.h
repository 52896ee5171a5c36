#pragma once

// The command line of the whole-model bench commands on random checkpoints: --layers, --prompt,
// --steps, --threads 1,8 and --membw <binary>, and where the bench runs each case in a process
// of its own, the --folder (and --case) it passes to itself.

#include <string>
#include <vector>

#include "VantrelLLM/bench/support/BenchArguments.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"

namespace benchsupport {

struct ModelBenchOptions {
  int layers = 4;
  int prompt = 512;
  int steps = 16;
  std::vector<int> threads;
  std::string membw;
  int only = -1;  // --case: run this case in this process
  std::string folder;
};

// Which of the options a bench passes to itself it takes.
enum class OwnProcessOptions { none, folder, caseAndFolder };

// The options over `defaults`, the bench's own going to extra(name, value), which answers false
// for a name it does not know either. Without --threads: 1 and all threads; without --membw: the
// membw built for the run.
template <class Extra>
ModelBenchOptions readModelBenchOptions(int argc, char** argv, ModelBenchOptions defaults,
                                        OwnProcessOptions own, Extra extra) {
  ModelBenchOptions options = std::move(defaults);
  readArguments(argc, argv, [&](const std::string& name, auto value) {
    if (name == "--layers")
      options.layers = std::stoi(value());
    else if (name == "--prompt")
      options.prompt = std::stoi(value());
    else if (name == "--steps")
      options.steps = std::stoi(value());
    else if (name == "--threads")
      options.threads = integerList(value());
    else if (name == "--membw")
      options.membw = value();
    else if (name == "--case" && own == OwnProcessOptions::caseAndFolder)
      options.only = std::stoi(value());
    else if (name == "--folder" && own != OwnProcessOptions::none)
      options.folder = value();
    else
      return extra(name, value);
    return true;
  });
  if (options.threads.empty()) {
    options.threads = {1, cpu_kernels::WorkerTeam::availableCpus()};
  }
  if (options.membw.empty()) options.membw = test_support::buildMembw();
  return options;
}

inline ModelBenchOptions readModelBenchOptions(int argc, char** argv, ModelBenchOptions defaults,
                                               OwnProcessOptions own) {
  return readModelBenchOptions(argc, argv, std::move(defaults), own,
                               [](const std::string&, auto) { return false; });
}

}  // namespace benchsupport
