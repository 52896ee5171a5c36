#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "service/OrletLLMProgress.h"

namespace client {

// One status line on a terminal: "loading model…", a reading bar with its percentage,
// then a count of the pieces written. Thread-safe.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(std::FILE* terminal) : terminal_(terminal) {}

  void show(const service::OrletLLMProgress::Stage& stage);
  void note(const std::string& text);
  // Clears the line.
  void finish();

  // The line for a stage (without carriage return or clearing).
  static std::string line(const service::OrletLLMProgress::Stage& stage);

 private:
  void write(const std::string& text);

  std::mutex mutex_;
  std::FILE* terminal_;
  bool shown_ = false;
};

}  // namespace client
