#pragma once

// The answer of the callback forms that collect the whole output: the prompt, the generated ids
// (end tokens excluded), their text and the timings.

#include <cstdint>
#include <string>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

struct GenerateResult {
  LMInput::Text inputText;
  std::vector<std::int64_t> tokenIds;
  std::string output;
  double promptTime = 0;    // seconds
  double generateTime = 0;  // seconds

  // The prompt's token ids (reading them evaluates the array).
  std::vector<std::int64_t> promptTokenIds() const;
  std::vector<std::int64_t> promptTokens() const { return promptTokenIds(); }
  std::int64_t promptTokenCount() const {
    return static_cast<std::int64_t>(inputText.tokens.size());
  }
  std::int64_t generationTokenCount() const { return static_cast<std::int64_t>(tokenIds.size()); }
  double promptTokensPerSecond() const {
    return static_cast<double>(promptTokenCount()) / promptTime;
  }
  double tokensPerSecond() const {
    return static_cast<double>(generationTokenCount()) / generateTime;
  }

  // The two lines of GenerateCompletionInfo::summary(), in the same number format.
  std::string summary() const;
};

}  // namespace VantrelCommon
