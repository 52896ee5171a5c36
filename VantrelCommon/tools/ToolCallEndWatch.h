#pragma once

// Where a tool call ends, watched byte by byte without keeping its text: at the end tag (outside
// JSON strings when a "<tool_call>" frame holds a JSON object), at the brace that closes a bare
// object, or never (a call without end tag lasts to the end of generation).
//
// The processor and the recovery scanner quarantine an oversized call by this one rule: the
// call is rejected once, the rest of it is discarded as it arrives, and the text after its end
// is read as usual. At the end of generation it tells a held call that was closed from one that
// was cut off.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VantrelCommon {

class ToolCallEndWatch {
 public:
  // Starts watching the held text of a call that begins with the start tag (none: a bare
  // object) and ends with the end tag (none: at the end of generation). The byte offset just
  // after the call's end within the held text, when it ends there.
  std::optional<std::size_t> begin(std::string_view held,
                                   const std::optional<std::string>& startTag,
                                   const std::optional<std::string>& endTag);
  // The next text of the call: the byte offset just after the call's end in it, when it ends there.
  std::optional<std::size_t> feed(std::string_view text);

 private:
  enum class Mode { endTag, jsonFrame, jsonObject, endOfGeneration };
  Mode mode_ = Mode::endOfGeneration;
  std::string endTag_;
  std::size_t matched_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  int depth_ = 0;
};

}  // namespace VantrelCommon
