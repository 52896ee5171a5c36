/*
 * Keeps both pattern lists as function-local statics, built on first use and handed out by
 * reference.
 */
#include "VantrelCommon/load/DownloadPatterns.h"

namespace VantrelCommon {

const std::vector<std::string>& tokenizerDownloadPatterns() {
  static const std::vector<std::string> patterns{"*.json", "*.jinja"};
  return patterns;
}

const std::vector<std::string>& modelDownloadPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out{"*.safetensors"};
    // Copied from the tokenizer list, so a pattern added there reaches model downloads too.
    const auto& tokenizer = tokenizerDownloadPatterns();
    out.insert(out.end(), tokenizer.begin(), tokenizer.end());
    return out;
  }();
  return patterns;
}

}  // namespace VantrelCommon
