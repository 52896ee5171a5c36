#pragma once

// The "<tool_call>" … "</tool_call>" frame that several dialects share: its payload, and where a
// frame that is still streaming ends.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VantrelCommon {

// The trimmed text inside the frame: a leading start tag and a trailing end tag removed. Nothing
// when the end tag occurs anywhere but at the end (text follows the frame).
std::optional<std::string_view> stripToolCallTags(std::string_view text,
                                                  const std::optional<std::string>& startTag,
                                                  const std::optional<std::string>& endTag);

// For a text that starts with "<tool_call>": the byte offset right after the "</tool_call>" that
// closes the frame, once its JSON object or function block is complete; nothing while the frame
// may still grow, or when the text does not start with the tag.
std::optional<std::size_t> endOfToolCallFrame(std::string_view text);

}  // namespace VantrelCommon
