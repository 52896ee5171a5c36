/*
 * Recognises damaged or leftover tool-call markup, strips it from response text and explains why a
 * text failed to become a call. Matching works on characters, while results are cut by byte
 * offset, so positions are converted at the boundary. Fragment detection and cleaning share one
 * near-miss threshold and one rule for where a fragment ends. The failure reason comes from the
 * JSON intent when there is one and from the tag syntax otherwise.
 */
#include "VantrelCommon/tools/ToolCallTextAnalysis.h"

#include <algorithm>
#include <vector>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/LooseValue.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view kPythonTag = "<|python_tag|>";

// The number of leading characters that the text from i and the marker have in common.
std::size_t matchLength(const Characters& text, std::size_t i, const Characters& marker) {
  std::size_t k = 0;
  while (i + k < text.size() && k < marker.size() && sameCharacter(text[i + k], marker[k])) ++k;
  return k;
}

// Lets the last two characters of a marker be wrong or absent: "<tool_call>" has 11 characters and
// needs 9, "<|python_tag|>" has 14 and needs 12. A marker of three characters or fewer needs just
// its first.
std::size_t nearMissLength(const Characters& marker) {
  return marker.size() > 3 ? marker.size() - 2 : 1;
}

// Finds the first character equal to `character` at or after a position. Once a search has
// failed, every later one fails too, so the answers are remembered.
class CharacterFinder {
 public:
  // Means "no hit yet" in found_ and "no failed search yet" in exhaustedFrom_, where being the
  // largest value keeps the first test in from() false.
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  CharacterFinder(const Characters& text, std::string_view character)
      : text_(text), character_(character) {}

  std::optional<std::size_t> from(std::size_t i) {
    if (i >= exhaustedFrom_) return std::nullopt;
    // A hit answers any start between the position searched from and the hit itself. In "ab>c",
    // from(0) finds 2 and from(1) reuses it, while from(3) searches anew, fails and sets
    // exhaustedFrom_ to 3. A start before searchedFrom_ could have an earlier hit.
    if (found_ != none && found_ >= i && i >= searchedFrom_) return found_;
    for (std::size_t j = i; j < text_.size(); ++j) {
      if (sameCharacter(text_[j], character_)) {
        searchedFrom_ = i;
        found_ = j;
        return j;
      }
    }
    exhaustedFrom_ = i;
    return std::nullopt;
  }

 private:
  // Held by reference, so the text must outlive the finder.
  const Characters& text_;
  std::string_view character_;
  std::size_t searchedFrom_ = 0;
  std::size_t found_ = none;
  std::size_t exhaustedFrom_ = none;
};

// The character index just after the fragment that starts at i: through the first ">", else
// the first "]", else to the end.
std::size_t fragmentEnd(std::size_t i, std::size_t size, CharacterFinder& greater,
                        CharacterFinder& bracket) {
  if (const auto j = greater.from(i)) return *j + 1;
  if (const auto j = bracket.from(i)) return *j + 1;
  return size;
}

// A match of "<function\s*=\s*>".
bool hasEmptyFunctionTag(std::string_view text) {
  constexpr std::string_view opening = "<function";
  const auto skipWhitespace = [&](std::size_t i) {
    while (i < text.size()) {
      char32_t scalar = 0;
      const auto length = unicode::decodeWellFormed(text, i, scalar);
      // A length of zero marks bytes that do not decode; stopping there also keeps the loop from
      // standing still.
      if (length == 0 || !unicode::isWhitespace(scalar)) break;
      i += length;
    }
    return i;
  };
  for (auto at = text.find(opening); at != std::string_view::npos;
       at = text.find(opening, at + 1)) {
    auto i = skipWhitespace(at + opening.size());
    // A named tag such as "<function=f>" passes this test but fails the one for ">", and the
    // search goes on to the next opening. "<function = >" passes both.
    if (i >= text.size() || text[i] != '=') continue;
    i = skipWhitespace(i + 1);
    if (i < text.size() && text[i] == '>') return true;
  }
  return false;
}

}  // namespace

std::optional<MarkerFragment> markerFragment(std::string_view text, std::string_view marker) {
  const Characters pattern(marker);
  if (pattern.empty()) return std::nullopt;
  const Characters characters(text);
  std::optional<std::size_t> start;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (sameCharacter(characters[i], pattern[0])) {
      start = i;
      break;
    }
  }
  // Tests the first character that equals the marker's first. The fragment returned is a view into
  // the caller's text with its byte offset there, so callers can cut around it.
  if (!start || matchLength(characters, *start, pattern) < nearMissLength(pattern)) {
    return std::nullopt;
  }
  CharacterFinder greater(characters, ">");
  CharacterFinder bracket(characters, "]");
  const auto end = fragmentEnd(*start, characters.size(), greater, bracket);
  const auto from = characters.offset(*start);
  return MarkerFragment{from, text.substr(from, characters.offset(end) - from)};
}

// True when either text begins with the other, whichever is longer; an empty text is compatible
// with everything.
bool isPrefixCompatible(std::string_view a, std::string_view b) {
  const Characters left(a);
  const Characters right(b);
  const auto n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!sameCharacter(left[i], right[i])) return false;
  }
  return true;
}

ToolCallTextAnalysis::ToolCallTextAnalysis(ToolCallFormat format,
                                           std::optional<std::string> startTag,
                                           std::optional<std::string> endTag)
    : format_(format), startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

std::string ToolCallTextAnalysis::cleanedResponseText(std::string_view text) const {
  struct Marker {
    std::string_view text;
    bool isStartTag;
  };
  std::vector<Marker> markers;
  // The start tag must come first. If end tags were removed before it, frames could no longer be
  // matched to their end and the call inside would remain as text.
  if (startTag_) markers.push_back({*startTag_, true});
  if (endTag_) markers.push_back({*endTag_, false});
  if (format_ == ToolCallFormat::llama3) markers.push_back({kPythonTag, false});

  std::string out(text);
  for (const auto& marker : markers) {
    const Characters pattern(marker.text);
    if (pattern.empty()) continue;
    // Whole occurrences; a start tag takes its frame with it up to the end tag after it. A
    // removal can only form a new occurrence across the cut, so the search resumes shortly
    // before it.
    std::size_t resume = 0;
    while (true) {
      const Characters characters(out);
      const auto found = characters.find(pattern, std::min(resume, characters.size()));
      if (!found) break;
      auto end = *found + pattern.size();
      if (marker.isStartTag && endTag_) {
        const Characters closing(*endTag_);
        // Without an end tag after it, only the start tag itself goes and the text behind it
        // stays.
        if (const auto close = characters.find(closing, end)) end = *close + closing.size();
      }
      out.erase(characters.offset(*found), characters.offset(end) - characters.offset(*found));
      // Stepping back one marker length covers a match formed across the cut. Removing the inner
      // tag from "</tool</tool_call>_call>" at 6 leaves a new "</tool_call>" at 0, and the search
      // resumes at 0.
      resume = *found > pattern.size() ? *found - pattern.size() : 0;
    }
    // Near misses, each through its closing ">" or "]".
    const Characters characters(out);
    // Created after the last removal, because the finders refer to this final split of the text.
    CharacterFinder greater(characters, ">");
    CharacterFinder bracket(characters, "]");
    const auto needed = nearMissLength(pattern);
    std::string kept;
    kept.reserve(out.size());
    std::size_t i = 0;
    while (i < characters.size()) {
      if (sameCharacter(characters[i], pattern[0]) &&
          matchLength(characters, i, pattern) >= needed) {
        // A near miss with no closing character takes the rest of the text with it.
        i = fragmentEnd(i, characters.size(), greater, bracket);
        continue;
      }
      kept += characters[i];
      ++i;
    }
    out = std::move(kept);
  }
  return out;
}

// No result means the text does not look like a call. Otherwise the reason says what is wrong with
// it, with the name and id where they could be read.
std::optional<JSONToolIntent> ToolCallTextAnalysis::toolIntent(std::string_view text) const {
  const std::string withoutTag = removingOccurrences(text, kPythonTag);
  std::string_view body = trimmed(withoutTag);
  if (startTag_) {
    if (const auto at = findText(body, *startTag_)) body = body.substr(*at + startTag_->size());
  }
  if (endTag_) {
    if (const auto at = findText(body, *endTag_)) body = body.substr(0, *at);
  }
  body = trimmed(body);

  const auto root = readJSONContainer(body);
  if (!root || !root->is_object()) {
    // The body cannot be read as an object, so the quoted keys are searched in the raw text. Both
    // a name and an arguments key are needed; either alone is too common in ordinary JSON.
    const bool namesCall = containsText(body, "\"name\"") && (containsText(body, "\"arguments\"") ||
                                                              containsText(body, "\"parameters\""));
    if (!namesCall) return std::nullopt;
    return JSONToolIntent{RejectedToolCall::Reason::malformedSyntax, std::nullopt, std::nullopt};
  }
  const auto* nested = looseEntry(*root, "function");
  // Accepts both the flat form and the one nested under "function". An id at the root wins over a
  // nested one.
  const LooseValue& function = nested && nested->is_object() ? *nested : *root;
  const auto name = looseString(function, "name");
  auto id = looseString(*root, "id");
  if (!id) id = looseString(function, "id");
  const LooseValue* arguments = looseEntry(function, "arguments");
  if (!arguments) arguments = looseEntry(function, "parameters");

  using Reason = RejectedToolCall::Reason;
  // {"arguments":{}} lacks a name and is reported as such, while {"name":"f"} has no arguments and
  // counts as plain data.
  if (!name) {
    if (!arguments) return std::nullopt;
    return JSONToolIntent{Reason::missingToolName, std::nullopt, id};
  }
  if (name->empty()) return JSONToolIntent{Reason::missingToolName, std::nullopt, id};
  if (!arguments) return std::nullopt;
  if (arguments->is_object()) return JSONToolIntent{Reason::malformedSyntax, name, id};
  // Arguments may be JSON inside a string. "{}" reads as an object, so the fault lies in the
  // syntax around it; "abc" does not, so the arguments are invalid. An array or number ends up
  // invalid too.
  if (arguments->is_string()) {
    const auto inner = readJSONContainer(arguments->get<std::string>());
    const auto reason =
        inner && inner->is_object() ? Reason::malformedSyntax : Reason::invalidArguments;
    return JSONToolIntent{reason, name, id};
  }
  return JSONToolIntent{Reason::invalidArguments, name, id};
}

RejectedToolCall::Reason ToolCallTextAnalysis::failureReason(std::string_view text) const {
  // Intent goes first because its reason is more exact; malformedSyntax is the fallback when
  // nothing more is known.
  if (const auto intent = toolIntent(text)) return intent->reason;
  if (hasEmptyFunctionTag(text)) return RejectedToolCall::Reason::missingToolName;
  return RejectedToolCall::Reason::malformedSyntax;
}

}  // namespace VantrelCommon
