#pragma once

// Text operations that the dialect parsers share, over model-written text walked by characters
// as Characters.h describes (whole characters, canonical equivalence, byte offsets). To trim is
// to remove the platform's whitespace-and-newline scalars at both ends (`trimmed`).

#include <optional>
#include <string>
#include <string_view>

namespace VantrelCommon {

bool hasPrefixText(std::string_view text, std::string_view prefix);
bool hasSuffixText(std::string_view text, std::string_view suffix);
// The text without the prefix (or suffix) when it has it, otherwise nothing.
std::optional<std::string_view> droppingPrefix(std::string_view text, std::string_view prefix);
std::optional<std::string_view> droppingSuffix(std::string_view text, std::string_view suffix);
// The text after, or before, the first occurrence of the marker; nothing without one.
std::optional<std::string_view> textAfter(std::string_view text, std::string_view marker);
std::optional<std::string_view> textBefore(std::string_view text, std::string_view marker);
// The text with every occurrence of the marker removed.
std::string removingOccurrences(std::string_view text, std::string_view marker);

// Removes the whitespace scalars without the newlines (space separators and tab) at both ends.
std::string_view trimmedSpaces(std::string_view text);
// Removes the characters that are whitespace, newlines included, at both ends.
std::string_view trimmedOfWhitespace(std::string_view text);
// True when every character is whitespace (the empty text included).
bool isWhitespaceOnly(std::string_view text);

// An attribute value as written: spaces trimmed, then one pair of enclosing double quotes or
// apostrophes removed when both ends carry the same one.
std::string_view unquotedAttributeValue(std::string_view text);

}  // namespace VantrelCommon
