#pragma once

// What the speed benchmarks share: repeated rates, the operations of a graph, and what they
// measure beside their own figures in the same run: the machine's read bandwidth (the membw
// tool, built from its C source in the shared folder beside the project on first use) and the
// llama.cpp peer's prompt and generation speeds (the llama-cpp-anchor command's "peer <test>
// t=<threads> <tok/s>" lines). Header-only.

#include <mlx/array.h>
#include <mlx/primitives.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TestPaths.h"

namespace test_support {

struct Rate {
  double mean = 0, sd = 0;
};

// Mean and standard deviation of repeated runs (each returning a rate) after a warm-up run.
template <class Run>
Rate measureRate(int repeats, Run&& run) {
  run();
  std::vector<double> v;
  for (int r = 0; r < repeats; ++r) v.push_back(run());
  Rate s;
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  for (double x : v) s.sd += (x - s.mean) * (x - s.mean);
  s.sd = v.size() > 1 ? std::sqrt(s.sd / static_cast<double>(v.size() - 1)) : 0.0;
  return s;
}

// The operations (views included) of the graph that computes output, by primitive name.
inline std::map<std::string, int> operationCounts(const mlx::core::array& output) {
  std::map<std::string, int> counts;
  std::set<std::uintptr_t> seen;
  std::vector<mlx::core::array> stack = {output};
  while (!stack.empty()) {
    mlx::core::array a = stack.back();
    stack.pop_back();
    if (!seen.insert(a.id()).second || !a.has_primitive()) continue;
    counts[a.primitive().name()]++;
    for (const auto& in : a.inputs()) stack.push_back(in);
  }
  return counts;
}

inline const std::string kMembwSource = std::string(kSharedDir) + "/tools/membw.c";
inline const std::string kPeerAnchor = std::string(kSharedDir) + "/bench/llama-cpp-anchor";

// Standard output of a shell command (empty when it cannot start).
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// The membw binary built from source into a fresh temporary folder, or "" when the source is
// missing or does not build.
inline std::string buildMembw(const std::string& source = kMembwSource) {
  if (access(source.c_str(), R_OK) != 0) return "";
  char folder[] = "/tmp/membw-XXXXXX";
  if (mkdtemp(folder) == nullptr) return "";
  const std::string binary = std::string(folder) + "/membw";
  const std::string command = "cc -O3 -ffast-math -fopenmp -march=native '" + source + "' -o '" +
                              binary + "' >/dev/null 2>&1 && echo ok";
  return commandOutput(command).rfind("ok", 0) == 0 ? binary : "";
}

// GB/s of membw's read-mostly sum over 1 GiB at that many threads (0 when it cannot run).
inline double readBandwidth(const std::string& membw, int threads) {
  if (membw.empty()) return 0.0;
  const std::string out =
      commandOutput("'" + membw + "' 1 " + std::to_string(threads) + " 2>/dev/null");
  const auto at = out.find("read=");
  return at == std::string::npos ? 0.0 : std::atof(out.c_str() + at + 5);
}

// tokens/s by (test, threads), tests "pp<N>" and "tg<N>".
using PeerFigures = std::map<std::pair<std::string, int>, double>;

// The peer's figures at one thread count; the anchor (or, with a positive limit, as much of it
// as ends within that many seconds) runs on the given GGUF file, or on its default model when
// that is empty.
inline PeerFigures peerFigures(const std::string& anchor, int threads, int limitSeconds = 0,
                               const std::string& gguf = "") {
  const std::string prefix =
      limitSeconds > 0 ? "timeout " + std::to_string(limitSeconds) + " " : std::string();
  std::istringstream lines(commandOutput(prefix + "'" + anchor + "' '" + gguf + "' " +
                                         std::to_string(threads) + " 2>/dev/null"));
  PeerFigures figures;
  std::string line;
  while (std::getline(lines, line)) {
    char test[16];
    int t = 0;
    double rate = 0;
    if (std::sscanf(line.c_str(), "peer %15s t=%d %lf", test, &t, &rate) == 3)
      figures[{test, t}] = rate;
  }
  return figures;
}

}  // namespace test_support
