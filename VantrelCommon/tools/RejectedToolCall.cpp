/*
 * Builds, stores, hashes and words the records of tool calls that were rejected or repaired.
 * RejectedToolCall::make shortens the raw text through rawTextPreview, and RejectedToolCallError
 * turns the finished record into its message. The strings of rawValue are both the stored form and
 * the text in messages; the reverse lookups compare against them, so the two directions agree. The
 * JSON decoder at the end uses such a lookup when RejectedToolCall::decode reads a reason.
 */
#include "VantrelCommon/tools/RejectedToolCall.h"

#include <utility>

#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/HashCombine.h"

namespace VantrelCommon {
namespace {

// The presence flag goes in first, so an absent value and an empty string contribute differently
// to the hash.
void combineOptional(std::size_t& seed, const std::optional<std::string>& value) {
  hashCombine(seed, value ? 1 : 0);
  if (value) hashCombine(seed, std::hash<std::string>()(*value));
}

// With a detail the text ends in ": " and the detail, otherwise in a full stop, as in "The model
// produced a rejected tool call (missing_tool_name).". A missing detail is not filled from
// defaultDetail.
std::string describe(const RejectedToolCall& rejection) {
  std::string text = "The model produced a rejected tool call (";
  text += rawValue(rejection.reason);
  text += ")";
  if (rejection.detail) {
    text += ": " + *rejection.detail;
  } else {
    text += ".";
  }
  return text;
}

}  // namespace

// Keeps the start and the end of a long text and drops the middle, in whole characters. For
// "abcdefghij" and a limit of 5 the head may take 2 bytes and the tail 3, giving "abhij", a byte
// count of 10 and the truncated flag.
RawTextPreview rawTextPreview(std::string_view text, std::int64_t byteLimit) {
  const auto byteCount = static_cast<std::int64_t>(text.size());
  // An empty text is whole under any limit, a negative one included.
  if (byteLimit >= byteCount || byteCount == 0) return {std::string(text), byteCount, false};
  // With no room at all the preview is empty but still marked as truncated, which sets it apart
  // from an empty text.
  if (byteLimit <= 0) return {std::string(), byteCount, true};
  const Characters characters(text);
  const auto headLimit = static_cast<std::size_t>(byteLimit / 2);
  // Taking the rest instead of a second half gives the odd byte of the limit to the tail.
  const auto tailLimit = static_cast<std::size_t>(byteLimit - byteLimit / 2);
  // Whole characters only: a character of 4 bytes does not fit a head limit of 2, so head stays 0.
  // The preview can therefore be shorter than the limit.
  std::size_t head = 0;  // characters
  while (head < characters.size() && characters.offset(head + 1) <= headLimit) ++head;
  // Moves back from the end and stops at head at the latest, so no character is kept twice and the
  // index tail - 1 stays valid.
  std::size_t tail = characters.size();  // index of the first trailing character
  while (tail > head && text.size() - characters.offset(tail - 1) <= tailLimit) --tail;
  std::string preview(text.substr(0, characters.offset(head)));
  // The two parts are joined without a mark; only the truncated flag and the byte count tell that
  // something is missing between them.
  preview += text.substr(characters.offset(tail));
  return {std::move(preview), byteCount, true};
}

RejectedToolCall RejectedToolCall::make(Reason reason, ToolCallFormat format,
                                        std::optional<std::string> toolName,
                                        std::optional<std::string> callID, std::string_view rawText,
                                        std::optional<std::string> detail,
                                        std::int64_t previewByteLimit) {
  // Needs the qualified name, because inside the class rawTextPreview is the data member.
  auto preview = VantrelCommon::rawTextPreview(rawText, previewByteLimit);
  // The values are matched by position. toolName and callID have the same type, so swapping them
  // would still compile.
  return {reason,
          format,
          std::move(toolName),
          std::move(callID),
          std::move(preview.preview),
          preview.byteCount,
          preview.isTruncated,
          std::move(detail)};
}

// The keys must stay the same as in encode. Byte count and truncated flag are taken as stored,
// since the preview no longer tells how long the full text was.
RejectedToolCall RejectedToolCall::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  RejectedToolCall rejection;
  rejection.reason = c.required<Reason>("reason");
  rejection.format = c.required<ToolCallFormat>("format");
  rejection.toolName = c.optional<std::string>("toolName");
  rejection.callID = c.optional<std::string>("callID");
  rejection.rawTextPreview = c.required<std::string>("rawTextPreview");
  rejection.rawTextByteCount = c.required<std::int64_t>("rawTextByteCount");
  rejection.isPreviewTruncated = c.required<bool>("isPreviewTruncated");
  rejection.detail = c.optional<std::string>("detail");
  return rejection;
}

void RejectedToolCall::encode(json::Encoder& encoder) const {
  encoder.encode("reason", reason);
  encoder.encode("format", format);
  encoder.encode("toolName", toolName);
  encoder.encode("callID", callID);
  encoder.encode("rawTextPreview", rawTextPreview);
  encoder.encode("rawTextByteCount", rawTextByteCount);
  encoder.encode("isPreviewTruncated", isPreviewTruncated);
  encoder.encode("detail", detail);
}

// Each field goes in at a fixed place, so the same string as toolName or as callID leads to
// different steps. std::hash may differ between library implementations, so the result is not a
// value to store.
std::size_t RejectedToolCall::hash() const {
  std::size_t seed = std::hash<std::string_view>()(rawValue(reason));
  hashCombine(seed, std::hash<std::string_view>()(VantrelCommon::rawValue(format)));
  combineOptional(seed, toolName);
  combineOptional(seed, callID);
  hashCombine(seed, std::hash<std::string>()(rawTextPreview));
  hashCombine(seed, std::hash<std::int64_t>()(rawTextByteCount));
  hashCombine(seed, isPreviewTruncated ? 1 : 0);
  combineOptional(seed, detail);
  return seed;
}

// Changing one of these strings makes records already stored under the old one undecodable.
std::string_view rawValue(RejectedToolCall::Reason reason) {
  switch (reason) {
    case RejectedToolCall::Reason::malformedSyntax:
      return "malformed_syntax";
    case RejectedToolCall::Reason::incompleteOutput:
      return "incomplete_output";
    case RejectedToolCall::Reason::missingToolName:
      return "missing_tool_name";
    case RejectedToolCall::Reason::undeclaredTool:
      return "undeclared_tool";
    case RejectedToolCall::Reason::invalidArguments:
      return "invalid_arguments";
    case RejectedToolCall::Reason::resourceLimitExceeded:
      return "resource_limit_exceeded";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "malformed_syntax";
}

// Exact, case-sensitive comparison. A new reason must also be in allRejectedToolCallReasons, or it
// can be encoded but not read back.
std::optional<RejectedToolCall::Reason> rejectedToolCallReason(std::string_view text) {
  for (auto reason : allRejectedToolCallReasons) {
    if (rawValue(reason) == text) return reason;
  }
  return std::nullopt;
}

// The views point at string literals, so they stay valid for the whole program. make does not use
// these texts on its own; a caller that wants one passes it as the detail.
std::string_view defaultDetail(RejectedToolCall::Reason reason) {
  switch (reason) {
    case RejectedToolCall::Reason::malformedSyntax:
      return "The tool-call payload could not be parsed.";
    case RejectedToolCall::Reason::incompleteOutput:
      return "Generation ended before the tool-call payload was complete.";
    case RejectedToolCall::Reason::missingToolName:
      return "The tool-call payload did not contain a function name.";
    case RejectedToolCall::Reason::undeclaredTool:
      return "The function was not present in the supplied tool definitions.";
    case RejectedToolCall::Reason::invalidArguments:
      return "The function arguments were not a JSON object.";
    case RejectedToolCall::Reason::resourceLimitExceeded:
      return "The tool-call payload exceeded the parser's safety limit.";
  }
  return {};
}

// The base class is initialized before the member, so describe reads the rejection before it is
// moved from.
RejectedToolCallError::RejectedToolCallError(RejectedToolCall rejection)
    : std::runtime_error(describe(rejection)), rejection_(std::move(rejection)) {}

// Enumerators go in by number here, not by name as in RejectedToolCall::hash, so reordering them
// changes the hash.
std::size_t ToolCallRecoveryEvent::hash() const {
  std::size_t seed = std::hash<std::string>()(toolName);
  combineOptional(seed, callID);
  hashCombine(seed, static_cast<std::size_t>(selectedFormat));
  hashCombine(seed, static_cast<std::size_t>(dialect));
  hashCombine(seed, static_cast<std::size_t>(repair));
  hashCombine(seed, wasIncompleteAtEOS ? 1 : 0);
  return seed;
}

std::string_view rawValue(ToolCallRecoveryEvent::Dialect dialect) {
  switch (dialect) {
    case ToolCallRecoveryEvent::Dialect::toolCallFrame:
      return "tool_call_frame";
    case ToolCallRecoveryEvent::Dialect::gemma4:
      return "gemma4";
    case ToolCallRecoveryEvent::Dialect::qwenFunction:
      return "qwen_function";
    case ToolCallRecoveryEvent::Dialect::mistral:
      return "mistral";
    case ToolCallRecoveryEvent::Dialect::declaredArgs:
      return "declared_args";
  }
  return "tool_call_frame";
}

// Every value other than alternateDialect reads as missing_outer_close.
std::string_view rawValue(ToolCallRecoveryEvent::Repair repair) {
  return repair == ToolCallRecoveryEvent::Repair::alternateDialect ? "alternate_dialect"
                                                                   : "missing_outer_close";
}

std::optional<ToolCallRecoveryEvent::Dialect> toolCallRecoveryDialect(std::string_view text) {
  using Dialect = ToolCallRecoveryEvent::Dialect;
  // The list is kept by hand: a dialect added to rawValue but not here would have a name that
  // cannot be looked up.
  for (auto dialect : {Dialect::toolCallFrame, Dialect::gemma4, Dialect::qwenFunction,
                       Dialect::mistral, Dialect::declaredArgs}) {
    if (rawValue(dialect) == text) return dialect;
  }
  return std::nullopt;
}

std::optional<ToolCallRecoveryEvent::Repair> toolCallRecoveryRepair(std::string_view text) {
  using Repair = ToolCallRecoveryEvent::Repair;
  for (auto repair : {Repair::alternateDialect, Repair::missingOuterClose}) {
    if (rawValue(repair) == text) return repair;
  }
  return std::nullopt;
}

}  // namespace VantrelCommon

VantrelCommon::RejectedToolCall::Reason
json::Decoding<VantrelCommon::RejectedToolCall::Reason>::decode(const json::Decoder& decoder) {
  const auto text = decoder.decodeString();
  // An unknown name is an error and not a default reason, so the text must match one of the names
  // exactly.
  if (const auto reason = VantrelCommon::rejectedToolCallReason(text)) return *reason;
  throw decoder.dataCorruptedError("Cannot initialize Reason from invalid String value " + text);
}
