#pragma once

// Whether a marker (an end tag) has arrived in a text that only grows, each byte looked at once
// plus the overlap that a marker split across two additions needs. Used to rescan a held-back
// call only when the tag that can close it has come. Byte search finds exactly the character
// matches of a marker made of ASCII characters that no other character is canonically
// equivalent to; for any other marker every addition counts as an arrival.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace VantrelCommon {

class MarkerArrival {
 public:
  explicit MarkerArrival(std::string marker = {})
      : marker_(std::move(marker)),
        plain_(!marker_.empty() && std::all_of(marker_.begin(), marker_.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x80 && c != ';' && c != '`' && c != 'K';
        })) {}

  // True when an occurrence of the marker ends within what was added since the last call.
  bool arrived(std::string_view text) {
    const auto from = searched_ >= marker_.size() ? searched_ - marker_.size() + 1 : 0;
    searched_ = text.size();
    return !plain_ || text.find(marker_, from) != std::string_view::npos;
  }
  // The text starts again from nothing.
  void reset() { searched_ = 0; }

 private:
  std::string marker_;
  bool plain_;
  std::size_t searched_ = 0;
};

}  // namespace VantrelCommon
