/*
 * Finds stop strings in text that arrives in pieces by collecting it in a buffer that survives
 * between process() calls. Each call searches the whole buffer first, and only without a match
 * decides which end to keep. Once a stop is found, stopped_ makes later process() calls report the
 * stop without text and flush() return nothing.
 */
#include "VantrelCommon/generate/stream/StopStringFilter.h"

#include <algorithm>

#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {

std::vector<std::string> StopStringFilter::orderedStopStrings(
    const std::vector<std::string>& strings) {
  // Pairs each string with its count, so that sorting does not count graphemes at every
  // comparison.
  std::vector<std::pair<std::size_t, std::string>> counted;
  for (const auto& text : strings) {
    if (!text.empty()) counted.emplace_back(unicode::graphemeCount(text), text);
  }
  std::sort(counted.begin(), counted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> ordered;
  for (auto& [count, text] : counted) ordered.push_back(std::move(text));
  return ordered;
}

StopStringFilter::Result StopStringFilter::process(std::string_view piece) {
  if (stopped_) return {std::nullopt, true};
  if (stopStrings_.empty()) {
    if (piece.empty()) return {std::nullopt, false};
    return {std::string(piece), false};
  }
  buffer_ += piece;
  const Characters buffer(buffer_);
  std::optional<std::size_t> earliest;  // character index
  for (const auto& stop : stopStrings_) {
    const auto at = buffer.find(Characters(stop));
    if (at && (!earliest || *at < *earliest)) earliest = at;
  }
  if (earliest) {
    std::string out = buffer_.substr(0, buffer.offset(*earliest));
    buffer_.clear();
    stopped_ = true;
    if (out.empty()) return {std::nullopt, true};
    return {std::move(out), true};
  }
  // The longest end of the buffer that begins a stop string.
  std::size_t holdBack = 0;
  for (const auto& stop : stopStrings_) {
    holdBack = buffer.partialMatchAtEnd(Characters(stop), holdBack);
  }
  // With the stop string "END" and the buffer "abcEN", "abc" passes and "EN" stays; a following
  // "D" then matches at index 0 and stops with no text.
  const auto cut = buffer.offset(buffer.size() - holdBack);
  std::string out = buffer_.substr(0, cut);
  buffer_.erase(0, cut);
  if (out.empty()) return {std::nullopt, false};
  return {std::move(out), false};
}

std::optional<std::string> StopStringFilter::flush() {
  if (stopStrings_.empty() || stopped_ || buffer_.empty()) return std::nullopt;
  std::string out = std::move(buffer_);
  // A moved-from string has an unspecified value, so the buffer is emptied explicitly.
  buffer_.clear();
  return out;
}

}  // namespace VantrelCommon
