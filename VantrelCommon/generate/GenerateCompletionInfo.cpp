/*
 * Turns a generation's counts and timings into readable text with the same number format in every
 * locale; a rate over zero time prints as inf or nan.
 */
#include "VantrelCommon/generate/GenerateCompletionInfo.h"

#include <charconv>
#include <cmath>

namespace VantrelCommon {

std::string summaryNumber(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[512];
  // The largest finite double has 309 integer digits, so sign, point and three decimals bring it
  // to 314 characters, which fit the buffer.
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
  // Three decimals are always written, so trimming zeros stops at the point at the latest: 1200
  // gives "1200.000", then "1200.", then "1200".
  std::string text(buffer, result.ptr);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  // -0.0004 is written as "-0.000" and trimmed to "-0", so the sign is dropped here.
  return text == "-0" ? "0" : text;
}

double GenerateCompletionInfo::cacheEfficiency() const {
  const auto total = totalPromptTokenCount();
  return total > 0 ? static_cast<double>(cachedPromptTokenCount) / static_cast<double>(total) : 0.0;
}

std::string GenerateCompletionInfo::summary() const {
  std::string out =
      "Prompt:     " + std::to_string(promptTokenCount) + " tokens, " +
      summaryNumber(promptTokensPerSecond()) + " tokens/s, " + summaryNumber(promptTime) + "s\n" +
      "Generation: " + std::to_string(generationTokenCount) + " tokens, " +
      summaryNumber(tokensPerSecond()) + " tokens/s, " + summaryNumber(generateTime) + "s";
  if (cachedPromptTokenCount > 0) {
    const auto total = totalPromptTokenCount();
    // 30 cached and 10 processed tokens give 0.75, printed as 75%.
    const double efficiency =
        total < 1 ? 0.0 : static_cast<double>(cachedPromptTokenCount) / static_cast<double>(total);
    out += "\nCache:      " + std::to_string(cachedPromptTokenCount) + "/" + std::to_string(total) +
           " prompt tokens reused, " + summaryNumber(std::round(efficiency * 100)) + "% efficiency";
  }
  return out;
}

}  // namespace VantrelCommon
