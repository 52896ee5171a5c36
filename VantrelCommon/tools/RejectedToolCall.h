#pragma once

// What the tool-call stack reports instead of a call when a model wrote something that is, or
// looks like, a tool call but cannot be accepted: the reason, the format in force, the tool and
// call id when known, and a bounded preview of the raw text with that text's full size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/ToolCallFormat.h"
#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

struct RawTextPreview {
  std::string preview;
  std::int64_t byteCount = 0;  // of the whole text
  bool isTruncated = false;

  bool operator==(const RawTextPreview&) const = default;
};

// The whole text when it fits the limit (in UTF-8 bytes); otherwise the longest run of whole
// leading characters within limit / 2 bytes followed directly by the longest run of whole
// trailing characters within the rest of the limit. A limit of 0 or less keeps nothing.
RawTextPreview rawTextPreview(std::string_view text, std::int64_t byteLimit);

struct RejectedToolCall {
  enum class Reason {
    malformedSyntax,
    incompleteOutput,
    missingToolName,
    undeclaredTool,
    invalidArguments,
    resourceLimitExceeded,
  };

  static constexpr std::int64_t defaultPreviewByteLimit = 32768;

  Reason reason = Reason::malformedSyntax;
  ToolCallFormat format = ToolCallFormat::json;
  std::optional<std::string> toolName;
  std::optional<std::string> callID;
  std::string rawTextPreview;
  std::int64_t rawTextByteCount = 0;
  bool isPreviewTruncated = false;
  std::optional<std::string> detail;

  // A rejection of raw text, its preview, byte count and truncation computed with the limit.
  static RejectedToolCall make(Reason reason, ToolCallFormat format,
                               std::optional<std::string> toolName,
                               std::optional<std::string> callID, std::string_view rawText,
                               std::optional<std::string> detail,
                               std::int64_t previewByteLimit = defaultPreviewByteLimit);

  // JSON form: "reason", "format", "toolName", "callID", "rawTextPreview", "rawTextByteCount",
  // "isPreviewTruncated", "detail" in that order, absent optionals left out. A decoded record
  // is taken as it stands.
  static constexpr std::string_view kTypeName = "RejectedToolCall";
  static RejectedToolCall decode(const json::Decoder& decoder);
  void encode(json::Encoder& encoder) const;

  bool operator==(const RejectedToolCall&) const = default;
  std::size_t hash() const;
};

inline constexpr std::array<RejectedToolCall::Reason, 6> allRejectedToolCallReasons = {
    RejectedToolCall::Reason::malformedSyntax,  RejectedToolCall::Reason::incompleteOutput,
    RejectedToolCall::Reason::missingToolName,  RejectedToolCall::Reason::undeclaredTool,
    RejectedToolCall::Reason::invalidArguments, RejectedToolCall::Reason::resourceLimitExceeded,
};

std::string_view rawValue(RejectedToolCall::Reason reason);
// The reason whose raw value is exactly text (case-sensitive).
std::optional<RejectedToolCall::Reason> rejectedToolCallReason(std::string_view text);
// The detail text stored with a rejection of this reason.
std::string_view defaultDetail(RejectedToolCall::Reason reason);

// A rejection thrown as an error (the multi-turn chat layer fails a turn with it). Its
// description: "The model produced a rejected tool call (<reason>)" then ": <detail>" or ".".
class RejectedToolCallError : public std::runtime_error {
 public:
  explicit RejectedToolCallError(RejectedToolCall rejection);

  const RejectedToolCall& rejection() const { return rejection_; }
  std::string errorDescription() const { return what(); }

  bool operator==(const RejectedToolCallError& other) const {
    return rejection_ == other.rejection_;
  }
  std::size_t hash() const { return rejection_.hash(); }

 private:
  RejectedToolCall rejection_;
};

// One accepted call that was recovered from plain text.
struct ToolCallRecoveryEvent {
  enum class Dialect { toolCallFrame, gemma4, qwenFunction, mistral, declaredArgs };
  enum class Repair { alternateDialect, missingOuterClose };

  std::string toolName;
  std::optional<std::string> callID;
  ToolCallFormat selectedFormat = ToolCallFormat::json;  // the generation's own format
  Dialect dialect = Dialect::toolCallFrame;
  Repair repair = Repair::alternateDialect;
  bool wasIncompleteAtEOS = false;

  bool operator==(const ToolCallRecoveryEvent&) const = default;
  std::size_t hash() const;
};

std::string_view rawValue(ToolCallRecoveryEvent::Dialect dialect);
std::string_view rawValue(ToolCallRecoveryEvent::Repair repair);
std::optional<ToolCallRecoveryEvent::Dialect> toolCallRecoveryDialect(std::string_view text);
std::optional<ToolCallRecoveryEvent::Repair> toolCallRecoveryRepair(std::string_view text);

}  // namespace VantrelCommon

template <>
struct json::Encoding<VantrelCommon::RejectedToolCall::Reason> {
  static nlohmann::ordered_json encode(VantrelCommon::RejectedToolCall::Reason reason) {
    return std::string(VantrelCommon::rawValue(reason));
  }
};

template <>
struct json::Decoding<VantrelCommon::RejectedToolCall::Reason> {
  static VantrelCommon::RejectedToolCall::Reason decode(const json::Decoder& decoder);
  static std::string typeName() { return "Reason"; }
};

template <>
struct std::hash<VantrelCommon::RejectedToolCall> {
  std::size_t operator()(const VantrelCommon::RejectedToolCall& r) const { return r.hash(); }
};
template <>
struct std::hash<VantrelCommon::ToolCallRecoveryEvent> {
  std::size_t operator()(const VantrelCommon::ToolCallRecoveryEvent& e) const { return e.hash(); }
};
