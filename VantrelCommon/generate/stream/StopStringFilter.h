#pragma once

// Ends a generation when its text contains one of the stop strings, and removes the stop string
// and everything after it. Text passes on as soon as it can no longer be part of a stop string;
// only the longest end of the text that could still grow into one is held back, and flush()
// hands that over when the generation ends. Lengths count characters (extended grapheme
// clusters). One filter belongs to one generation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VantrelCommon {

class StopStringFilter {
 public:
  struct Result {
    std::optional<std::string> text;  // what may be passed on now; never empty
    bool stop = false;
    bool operator==(const Result&) const = default;
  };

  // The stop strings as given: the filter neither sorts them nor removes duplicates.
  explicit StopStringFilter(std::vector<std::string> stopStrings = {})
      : stopStrings_(std::move(stopStrings)) {}

  // Non-empty stop strings, longest first (by characters), equal lengths in ascending order.
  static std::vector<std::string> orderedStopStrings(const std::vector<std::string>& strings);

  Result process(std::string_view piece);
  // The held-back text, cleared; nothing when there is none, after a stop, or without stop
  // strings.
  std::optional<std::string> flush();

  const std::vector<std::string>& stopStrings() const { return stopStrings_; }
  const std::string& buffer() const { return buffer_; }
  bool stopped() const { return stopped_; }

 private:
  std::vector<std::string> stopStrings_;
  std::string buffer_;
  bool stopped_ = false;
};

}  // namespace VantrelCommon
