#pragma once

// The log lines of the rotation-quantized model's loading, captured for the tests that check
// what a load told (a cache hit, a conversion, the phases it went through).

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/LogOutput.h"

namespace llmtest {

// Records the log messages of the "paroquant" category while it lives.
struct LogCapture {
  LogCapture()
      : sink([this](const logging::LogRecord& record) {
          if (record.category != "paroquant") return;
          std::lock_guard guard(lock);
          messages.push_back(record.message);
        }) {}
  bool contains(const std::string& text) {
    std::lock_guard guard(lock);
    for (const auto& message : messages) {
      if (message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The phase names of the "ParoQuant load phases" line.
  std::vector<std::string> phases() {
    std::lock_guard guard(lock);
    for (const auto& message : messages) {
      if (!message.starts_with("ParoQuant load phases: ")) continue;
      std::vector<std::string> names;
      std::istringstream words(message.substr(23));
      for (std::string word; words >> word;) {
        if (word.starts_with("total=")) break;
        names.push_back(word.substr(0, word.find('=')));
      }
      return names;
    }
    return {};
  }
  std::mutex lock;
  std::vector<std::string> messages;
  logging::ScopedTestSink sink;
};

}  // namespace llmtest
