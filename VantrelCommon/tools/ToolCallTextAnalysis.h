#pragma once

// Questions the tool-call processor asks about model text that its parser could not turn into a
// call: does it hold a broken copy of a marker, does it still show the intent to call a tool,
// and which rejection reason fits it; and the cleaning of released response text, so that
// tool-call markup that never became a call does not reach the user. Characters are extended
// grapheme clusters throughout. Immutable; safe to share between threads.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelCommon {

// What a text that was not accepted as a call still says about the call it meant to be.
struct JSONToolIntent {
  RejectedToolCall::Reason reason = RejectedToolCall::Reason::malformedSyntax;
  std::optional<std::string> toolName;
  std::optional<std::string> callID;

  bool operator==(const JSONToolIntent&) const = default;
};

// A broken copy of a marker: where it starts (a byte offset) and its text.
struct MarkerFragment {
  std::size_t offset = 0;
  std::string_view text;
};

// The marker's near miss at the first occurrence of its first character (at least
// max(1, n - 2) of its n leading characters there), through the first ">" after it, else the
// first "]", else the end of the text. Only that first occurrence is examined.
std::optional<MarkerFragment> markerFragment(std::string_view text, std::string_view marker);

// True when one text is a beginning of the other, by characters.
bool isPrefixCompatible(std::string_view a, std::string_view b);

class ToolCallTextAnalysis {
 public:
  ToolCallTextAnalysis(ToolCallFormat format, std::optional<std::string> startTag,
                       std::optional<std::string> endTag);

  // The text without whole tool-call frames, stray tags and near misses of the tags (and, in
  // the llama3 format, without "<|python_tag|>").
  std::string cleanedResponseText(std::string_view text) const;
  // The intent of a text read as a JSON call, or of a text that names "name" and "arguments".
  std::optional<JSONToolIntent> toolIntent(std::string_view text) const;
  // The intent's reason; else missingToolName for a function tag with an empty name; else
  // malformedSyntax.
  RejectedToolCall::Reason failureReason(std::string_view text) const;

 private:
  ToolCallFormat format_;
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

}  // namespace VantrelCommon
