// The dialect half of the recovery scanner: where a call written in one of the explicit
// dialects ends, how it parses, which tool name a refused one carries, and the two entry points
// that the tool-call processor uses on finished text.

#include <algorithm>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/JSONToolCallParser.h"
#include "VantrelCommon/tools/parsers/QwenXMLFunctionCall.h"
#include "VantrelCommon/tools/recovery/TextToolCallRecoveryScanner.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view kFrameStartTag = "<tool_call>";
constexpr std::string_view kFrameEndTag = "</tool_call>";
constexpr std::string_view kGemma4EndTag = "<tool_call|>";
constexpr std::string_view kFunctionPrefix = "<function=";
constexpr std::string_view kMistralMarker = "[TOOL_CALLS]";
constexpr std::string_view kArgumentsMarker = "[ARGS]";
constexpr std::string_view kCallIDMarker = "[CALL_ID]";

// The byte offset of the first character at or after `from` that is not whitespace.
std::size_t skipWhitespace(std::string_view text, std::size_t from) {
  // Steps by character, not by byte, and converts the index back to a byte offset at the end. When
  // only whitespace follows, the result is the size of the text, which callers test for. The start
  // must not lie beyond the text, or substr throws.
  const Characters rest(text.substr(from));
  std::size_t i = 0;
  while (i < rest.size() && unicode::isWhitespaceCharacter(rest[i])) ++i;
  return from + rest.offset(i);
}

// The byte offset just after the frame's start tag at the start of a text.
std::size_t afterFrameStartTag(std::string_view text) {
  // Does not check that the tag is there; callers pass a text that begins with it. The clamp keeps
  // a later substr in range when the text is shorter than the tag's 11 bytes.
  return std::min(text.size(), kFrameStartTag.size());
}

std::size_t endAfter(std::size_t at, std::string_view marker) {
  return at + marker.size();
}

// The name between the first "<function=" and the next ">", when it is not empty and holds no
// whitespace.
std::optional<std::string> xmlFunctionName(std::string_view text) {
  const auto after = textAfter(text, kFunctionPrefix);
  if (!after) return std::nullopt;
  const auto name = textBefore(*after, ">");
  if (!name || name->empty()) return std::nullopt;
  const Characters characters(*name);
  for (std::size_t i = 0; i < characters.size(); ++i) {
    // Whitespace means this is no usable name: "<function=get weather>" gives nothing, while
    // "<function=get_weather>" gives get_weather.
    if (unicode::isWhitespaceCharacter(characters[i])) return std::nullopt;
  }
  return std::string(*name);
}

}  // namespace

const std::vector<TextToolCallRecoveryScanner::ExplicitDialect>&
TextToolCallRecoveryScanner::explicitDialects() {
  // The order matters to recoverToolCall, which tries the dialects from first to last and stops at
  // the first accepted call. A function block inside a frame holds both markers and is therefore
  // tried as a frame first. The list is built once, on first use, so the returned reference stays
  // valid.
  static const std::vector<ExplicitDialect> dialects = {
      {kFrameStartTag, ExplicitKind::toolCallFrame},
      {"<|tool_call>", ExplicitKind::gemma4},
      {kFunctionPrefix, ExplicitKind::qwenFunction},
      {kMistralMarker, ExplicitKind::mistral},
  };
  return dialects;
}

std::pair<std::optional<std::string>, std::optional<std::string>>
TextToolCallRecoveryScanner::explicitCallTags(ExplicitKind kind) {
  switch (kind) {
    case ExplicitKind::toolCallFrame:
      return {std::string(kFrameStartTag), std::string(kFrameEndTag)};
    case ExplicitKind::gemma4:
      return {"<|tool_call>", std::string(kGemma4EndTag)};
    case ExplicitKind::qwenFunction:
      return {std::string(kFunctionPrefix), "</function>"};
    case ExplicitKind::mistral:
      // This dialect has no closing tag, its calls end with their JSON object, so both tags stay
      // empty.
      break;
  }
  return {};
}

ToolCallRecoveryEvent::Dialect TextToolCallRecoveryScanner::dialect(ExplicitKind kind) {
  using Dialect = ToolCallRecoveryEvent::Dialect;
  switch (kind) {
    case ExplicitKind::toolCallFrame:
      return Dialect::toolCallFrame;
    case ExplicitKind::gemma4:
      return Dialect::gemma4;
    case ExplicitKind::qwenFunction:
      return Dialect::qwenFunction;
    case ExplicitKind::mistral:
      return Dialect::mistral;
  }
  return Dialect::toolCallFrame;
}

void TextToolCallRecoveryScanner::appendEvent(const ToolCall& call,
                                              ToolCallRecoveryEvent::Dialect dialect,
                                              ToolCallRecoveryEvent::Repair repair,
                                              bool wasIncompleteAtEOS) {
  // Of the call itself only the name and id are recorded, not the arguments.
  events.push_back(
      {call.function.name, call.id, primaryFormat_, dialect, repair, wasIncompleteAtEOS});
}

// MARK: - Candidate ends

TextToolCallRecoveryScanner::CandidateEnd TextToolCallRecoveryScanner::explicitCandidateEnd(
    ExplicitKind kind, std::string_view text) const {
  using End = CandidateEnd::Kind;
  // For a candidate already known not to fit its dialect. The search only finds how far the
  // refused text reaches, so a closing tag gives malformed, never complete, and without one the
  // caller has to wait for more.
  const auto closingAfter = [&](std::string_view closing, std::size_t from) -> CandidateEnd {
    if (const auto at = findText(text, closing, from))
      return {End::malformed, endAfter(*at, closing)};
    return {End::needsMore, 0};
  };
  switch (kind) {
    case ExplicitKind::toolCallFrame: {
      const auto payload = skipWhitespace(text, afterFrameStartTag(text));
      if (payload >= text.size()) return {End::needsMore, 0};
      const auto rest = text.substr(payload);
      std::size_t bodyEnd = 0;
      if (startsWithCharacter(rest, "{")) {
        const auto object = jsonScanner_.leadingObject(rest);
        if (!object) return {End::needsMore, 0};
        // The object was measured from the payload start, so that offset is added back. In
        // <tool_call>{"a":1}</tool_call> the payload starts at 11, the 7-byte object ends at 18,
        // and the 12-byte closing tag makes the candidate end at 30.
        bodyEnd = payload + object->object.size();
      } else if (hasPrefixText(rest, kFunctionPrefix)) {
        const auto scanned = QwenXMLPayloadScanner::scan(rest, false);
        using Scan = QwenXMLPayloadScanner::ScanResult::Kind;
        if (scanned.kind == Scan::malformed) return {End::malformed, payload + scanned.position};
        if (scanned.kind == Scan::needMore) return {End::needsMore, 0};
        bodyEnd = payload + scanned.payload.end;
      } else {
        // The rest is not empty here. A short one such as "<func" may still become a function
        // block, so it waits; any other text can be neither body and is refused up to its closing
        // tag.
        if (rest.size() < kFunctionPrefix.size() && hasPrefixText(kFunctionPrefix, rest)) {
          return {End::needsMore, 0};
        }
        return closingAfter(kFrameEndTag, payload);
      }
      const auto next = skipWhitespace(text, bodyEnd);
      // The body is whole but nothing except whitespace follows yet, so the closing tag may still
      // arrive.
      if (next >= text.size()) return {End::needsMore, 0};
      if (hasPrefixText(text.substr(next), kFrameEndTag)) {
        return {End::complete, endAfter(next, kFrameEndTag)};
      }
      // Other text stands between the body and the closing tag, which refuses the candidate
      // through that tag. A tag that has arrived only in part, such as "</tool", also comes here
      // and gives needsMore, because no whole tag is found.
      return closingAfter(kFrameEndTag, next);
    }
    case ExplicitKind::gemma4: {
      const auto open = gemmaScanner_.firstTopLevelIndex("{", text);
      const auto close = open ? gemmaScanner_.matchingCloseIndex(text, *open) : std::nullopt;
      if (close) {
        // Searching from the matching brace keeps an end tag inside the arguments from closing the
        // call early.
        if (const auto at = findText(text, kGemma4EndTag, *close)) {
          return {End::complete, endAfter(*at, kGemma4EndTag)};
        }
        return {End::needsMore, 0};
      }
      // No balanced braces were found. If the end tag is already there, the call can no longer be
      // completed; otherwise it may still be arriving.
      return closingAfter(kGemma4EndTag, 0);
    }
    case ExplicitKind::qwenFunction: {
      const auto scanned = QwenXMLPayloadScanner::scan(text, false);
      using Scan = QwenXMLPayloadScanner::ScanResult::Kind;
      // The block starts at offset 0 of the text, so the scanner's offsets are used as they are.
      if (scanned.kind == Scan::complete) return {End::complete, scanned.payload.end};
      if (scanned.kind == Scan::malformed) return {End::malformed, scanned.position};
      return {End::needsMore, 0};
    }
    case ExplicitKind::mistral: {
      // The end of the JSON object is the only end there is. This dialect never reports malformed:
      // without a brace, or with an open object, it keeps asking for more.
      const auto brace = findText(text, "{");
      if (!brace) return {End::needsMore, 0};
      const auto object = jsonScanner_.leadingObject(text.substr(*brace));
      if (!object) return {End::needsMore, 0};
      return {End::complete, *brace + object->object.size()};
    }
  }
  return {End::needsMore, 0};
}

// MARK: - Parsing candidates

std::optional<ToolCall> TextToolCallRecoveryScanner::parseExplicitCandidate(std::string_view text,
                                                                            ExplicitKind kind,
                                                                            bool atEOS) const {
  std::optional<ToolCall> call;
  switch (kind) {
    case ExplicitKind::toolCallFrame:
      // While the stream runs, a candidate without its end tag is not even tried; at the end of
      // the stream it is handed to the parser as it stands.
      if (atEOS || containsText(text, kFrameEndTag)) call = framedParser_.parse(text, tools_);
      break;
    case ExplicitKind::gemma4:
      if (atEOS || containsText(text, kGemma4EndTag)) call = gemmaParser_.parse(text, tools_);
      break;
    case ExplicitKind::qwenFunction:
      // Passing atEOS lets a block go without "</function>" only once no more text can come.
      call = parseQwenXMLFunctionCall(text, tools_, atEOS);
      break;
    case ExplicitKind::mistral:
      call = parseMistralCall(text, std::nullopt);
      break;
  }
  // One check for all dialects, so a parser that accepts any function name still cannot bring in a
  // tool that is not allowed.
  if (call && !isAllowed(call->function.name)) return std::nullopt;
  return call;
}

std::optional<ToolCall> TextToolCallRecoveryScanner::parseDeclaredArgsCandidate(
    std::string_view text, std::string_view toolName) const {
  if (!hasPrefixText(text, std::string(toolName) + std::string(kArgumentsMarker))) {
    return std::nullopt;
  }
  // The prefix test alone is not enough: "get_weather[ARGS]x{}" passes it, but the name is then
  // read as "get_weather[ARGS]x", differs from the expected one and is refused.
  return parseMistralCall(text, toolName);
}

std::optional<ToolCall> TextToolCallRecoveryScanner::parseMistralCall(
    std::string_view text, std::optional<std::string_view> expectedName) const {
  text = trimmed(text);
  if (const auto rest = droppingPrefix(text, kMistralMarker)) text = trimmed(*rest);
  const auto brace = findText(text, "{");
  if (!brace) return std::nullopt;
  auto head = trimmed(text.substr(0, *brace));
  const auto arguments = text.substr(*brace);
  // The markers are peeled off from the right. In
  // [TOOL_CALLS]get_weather[CALL_ID]c1[ARGS]{"city":"Paris"} the head before the brace loses
  // "[ARGS]" first, then splits at "[CALL_ID]" into the name get_weather and the id c1. Each
  // marker is optional, so get_weather{"city":"Paris"} reads as well, without an id.
  if (const auto rest = droppingSuffix(head, kArgumentsMarker)) head = trimmed(*rest);
  std::string_view name = head;
  std::optional<std::string> id;
  if (const auto marker = findText(head, kCallIDMarker)) {
    const auto after = trimmed(head.substr(*marker + kCallIDMarker.size()));
    // A marker with nothing after it leaves the id unset instead of storing an empty one.
    if (!after.empty()) id = std::string(after);
    name = trimmed(head.substr(0, *marker));
  }
  // The name is settled before the arguments are read, so a refused tool costs no JSON parsing.
  if (name.empty() || (expectedName && name != *expectedName) || !isAllowed(name)) {
    return std::nullopt;
  }
  const auto object = readJSONContainer(arguments);
  if (!object || !object->is_object()) return std::nullopt;
  return ToolCall{ToolCall::Function::fromLooseArguments(std::string(name), *object), id};
}

std::optional<std::string> TextToolCallRecoveryScanner::rejectionToolName(std::string_view text,
                                                                          ExplicitKind kind) const {
  switch (kind) {
    case ExplicitKind::toolCallFrame: {
      // A refused call has no ToolCall to take the name from, so it is read again from the raw
      // text, and a text too damaged for that gives no name.
      const auto rest = trimmed(text.substr(afterFrameStartTag(text)));
      if (startsWithCharacter(rest, "{")) {
        const auto object = jsonScanner_.leadingObject(rest);
        if (!object) return std::nullopt;
        const auto value = readJSONContainer(object->object);
        if (!value) return std::nullopt;
        return looseString(*value, "name");
      }
      if (hasPrefixText(rest, kFunctionPrefix)) return xmlFunctionName(rest);
      return std::nullopt;
    }
    case ExplicitKind::gemma4: {
      const auto after = textAfter(text, "call:");
      if (!after) return std::nullopt;
      // The name counts only when a brace follows it, as a name still cut off could be incomplete.
      const auto name = textBefore(*after, "{");
      if (!name) return std::nullopt;
      const auto trimmedName = trimmed(*name);
      if (trimmedName.empty()) return std::nullopt;
      return std::string(trimmedName);
    }
    case ExplicitKind::qwenFunction:
      return xmlFunctionName(text);
    case ExplicitKind::mistral: {
      text = trimmed(text);
      if (const auto rest = droppingPrefix(text, kMistralMarker)) text = *rest;
      auto head = textBefore(text, kArgumentsMarker);
      if (!head) head = textBefore(text, "{");
      if (!head) head = textBefore(text, kCallIDMarker);
      // A call cut off before any marker or brace leaves the whole remaining text as its name.
      const auto name = trimmed(head.value_or(text));
      if (name.empty()) return std::nullopt;
      return std::string(name);
    }
  }
  return std::nullopt;
}

// MARK: - Recovery from finished text

std::optional<ToolCall> TextToolCallRecoveryScanner::recoverFramedCall(
    std::string_view text) const {
  auto payload = trimmed(text);
  if (const auto rest = droppingPrefix(payload, kFrameStartTag)) payload = trimmed(*rest);
  if (const auto rest = droppingSuffix(payload, kFrameEndTag)) {
    payload = trimmed(*rest);
  } else if (containsText(payload, kFrameEndTag)) {
    return std::nullopt;
  }
  std::optional<ToolCall> call;
  if (hasPrefixText(payload, kFunctionPrefix)) {
    call = parseQwenXMLFunctionCall(payload, tools_, false);
  } else if (startsWithCharacter(payload, "{")) {
    call = decodeJSONToolCall(payload);
    // Tried only when the payload does not decode as it stands, so a readable call is never
    // reinterpreted.
    if (!call) call = decodeDoubledBraceToolCall(payload, jsonScanner_);
    if (call && !isDeclaredTool(call->function.name, tools_)) return std::nullopt;
  }
  return call;
}

std::optional<ToolCall> TextToolCallRecoveryScanner::recoverToolCall(std::string_view text,
                                                                     bool atEOS) {
  if (policy_ == ToolCallRecoveryPolicy::disabled) return std::nullopt;
  const bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
  for (const auto& [marker, kind] : explicitDialects()) {
    if (!containsText(text, marker)) continue;
    std::optional<ToolCall> call;
    switch (kind) {
      case ExplicitKind::toolCallFrame:
        // Only the permissive policy accepts a missing closing tag. The atEOS flag plays no part
        // in that choice; it is just recorded in the event.
        if (permissive || containsText(text, kFrameEndTag)) call = recoverFramedCall(text);
        break;
      case ExplicitKind::gemma4:
        if (permissive || containsText(text, kGemma4EndTag))
          call = gemmaParser_.parse(text, tools_);
        break;
      case ExplicitKind::qwenFunction:
        call = parseQwenXMLFunctionCall(text, tools_, permissive);
        break;
      case ExplicitKind::mistral:
        call = parseMistralCall(text, std::nullopt);
        break;
    }
    // A dialect that fails, or names a tool that is not allowed, does not end the search; the next
    // dialect whose marker occurs gets its turn. An event is written only for the call that is
    // returned.
    if (!call || !isAllowed(call->function.name)) continue;
    appendEvent(*call, dialect(kind), ToolCallRecoveryEvent::Repair::alternateDialect, atEOS);
    return call;
  }
  return std::nullopt;
}

std::vector<ToolCall> TextToolCallRecoveryScanner::recoverMistralToolCalls(std::string_view text) {
  if (policy_ == ToolCallRecoveryPolicy::disabled) return {};
  const auto first = findText(text, kMistralMarker);
  if (!first) {
    // Without the marker the text may still hold a call in another dialect, and then at most one
    // is returned.
    if (auto call = recoverToolCall(text, true)) return {std::move(*call)};
    return {};
  }
  std::vector<ToolCall> calls;
  // Text before the first marker is dropped. Each later marker starts a new call, so two markers
  // can give two calls, in text order.
  for (const auto piece : components(text.substr(*first), kMistralMarker)) {
    if (trimmed(piece).empty()) continue;
    // The split removed the marker, so it is put back. The joined text lives only for this
    // statement, which is enough because the call keeps its name and id as strings of its own.
    auto call = parseMistralCall(std::string(kMistralMarker) + std::string(piece), std::nullopt);
    // A piece that does not parse is left out without discarding the calls around it.
    if (!call) continue;
    // The event must be written before the call is moved into the list, since it reads the name
    // and id from it.
    appendEvent(*call, ToolCallRecoveryEvent::Dialect::mistral,
                ToolCallRecoveryEvent::Repair::alternateDialect, true);
    calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace VantrelCommon
