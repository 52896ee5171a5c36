#pragma once

// Extracts the tool calls from the text of one generation while it streams. Fed the
// detokenized text in chunks, in order, it returns for each chunk what the chunk produced:
// response text, accepted tool calls and rejected tool calls. It holds back text that may still
// become a call, lets the plain-text recovery scanner see the text first, checks every call
// against the declared tools, normalises and optionally validates its arguments, gives it a
// call id unique within the generation, and reports everything that looked like a call but
// could not become one as a RejectedToolCall. Held-back text that is no call is released
// cleaned of tool-call markup.
//
// One processor belongs to one generation and is used by one thread at a time. Calling order:
// construction, any number of chunk calls, one end call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VantrelCommon/tools/MarkerArrival.h"
#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/ToolCallEndWatch.h"
#include "VantrelCommon/tools/ToolCallFormat.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/ToolCallTextAnalysis.h"
#include "VantrelCommon/tools/parsers/ToolCallParser.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/recovery/TextToolCallRecoveryScanner.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class ToolCallProcessor {
 public:
  // One thing a chunk produced, in order of occurrence.
  class Output {
   public:
    enum class Kind { response, toolCall, rejectedToolCall };

    static Output response(std::string text) { return Output(std::move(text)); }
    static Output toolCall(ToolCall call) { return Output(std::move(call)); }
    static Output rejectedToolCall(RejectedToolCall rejection) {
      return Output(std::move(rejection));
    }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The payload of the kind (the others must not be asked).
    const std::string& text() const { return std::get<std::string>(value_); }
    const ToolCall& call() const { return std::get<ToolCall>(value_); }
    const RejectedToolCall& rejection() const { return std::get<RejectedToolCall>(value_); }

    bool operator==(const Output&) const = default;

   private:
    explicit Output(std::variant<std::string, ToolCall, RejectedToolCall> value)
        : value_(std::move(value)) {}
    std::variant<std::string, ToolCall, RejectedToolCall> value_;
  };

  static constexpr std::size_t maxJSONFallbackBufferLength = 32768;     // characters
  static constexpr std::size_t maximumToolCallBufferByteCount = 65536;  // UTF-8 bytes

  ToolCallProcessor(ToolCallFormat format, std::optional<ToolDefinitions> tools,
                    ToolCallPolicy toolCallPolicy);
  // The same with a given parser in place of the format's own.
  ToolCallProcessor(ToolCallFormat format, std::shared_ptr<const ToolCallParser> parser,
                    std::optional<ToolDefinitions> tools, ToolCallPolicy toolCallPolicy);

  ToolCallProcessor(const ToolCallProcessor&) = delete;
  ToolCallProcessor& operator=(const ToolCallProcessor&) = delete;

  // What one chunk produced, in order.
  std::vector<Output> processChunkOutputs(std::string_view chunk);
  // What the end of generation settles: the last outputs, in order.
  std::vector<Output> processEOSOutputs();

  // Direct use without ordered outputs: the released text (nothing when empty); calls and
  // rejections stay in toolCalls and rejectedToolCalls until drained.
  std::optional<std::string> processChunk(std::string_view chunk);
  std::optional<std::string> processEOS(bool returnBufferedText);
  void processEOS() { (void)processEOS(false); }

  std::vector<ToolCall> drainToolCalls();
  std::vector<RejectedToolCall> drainRejectedToolCalls();
  std::vector<ToolCallRecoveryEvent> drainRecoveryEvents();

  std::vector<ToolCall> toolCalls;
  const std::vector<RejectedToolCall>& rejectedToolCalls() const { return rejectedToolCalls_; }
  std::int64_t rejectedToolCallCount() const { return rejectedToolCallCount_; }
  const std::vector<ToolCallRecoveryEvent>& recoveryEvents() const { return recoveryEvents_; }
  std::int64_t recoveredToolCallCount() const { return recoveredToolCallCount_; }

  ToolCallFormat format() const { return format_; }
  const ToolCallParser& parser() const { return *parser_; }
  bool hasRecoveryScanner() const { return recoveryScanner_.has_value(); }

 private:
  enum class State {
    normal,
    potentialToolCall,
    collectingToolCall,
    collectingJSONToolCall,
    quarantiningOversizedToolCall,
  };
  enum class Trigger { none, potential, json };
  enum class JSONStart { objectStart, undecided, notJSON };
  // Why a potential call's buffer is held although it cannot become the start tag: it begins
  // the end tag, or it holds a near miss of a tag whose closing ">" has not come.
  enum class HeldMarkup { none, prefix, nearMiss };

  // Chunk routing.
  std::string routeChunk(std::string_view chunk);
  std::string handleRecoveryOutputs(std::vector<TextToolCallRecoveryScanner::Output> outputs);
  std::string matchChunk(std::string_view chunk);
  std::string processTaggedChunk(std::string_view chunk);
  std::string collectToolCall(std::string released);
  // atEnd: no more text comes, so nothing is held for it.
  std::string scanPotentialToolCall(std::string_view prefix, bool atEnd = false);
  // added: the text appended to the held call by this chunk.
  std::string continueJSONToolCall(std::string_view prefix, std::string_view added);
  std::string processUntaggedChunk(std::string_view chunk);
  std::string continueUntaggedToolCall(std::string_view added);
  std::string decideOnCompleteObject();
  void resetBuffer();
  Trigger toolCallTrigger(std::string_view chunk) const;
  static JSONStart jsonObjectStart(std::string_view text, std::size_t from);

  // Oversized calls.
  std::string quarantineOversizedToolCall();
  std::string continueQuarantine(std::string_view chunk);
  // What follows a settled call in its chunk: matched again when it may hold another.
  std::string resumeAfterCall(std::string_view rest);

  // Calls and rejections.
  std::vector<ToolCall> parseCandidate(std::string_view candidate) const;
  bool acceptToolCall(ToolCall call, std::string_view rawText);
  std::vector<bool> acceptToolCalls(std::vector<ToolCall> calls, std::string_view rawText);
  void assignUniqueCallID(ToolCall& call);
  bool rejectIfToolIntent(std::string_view text);
  bool rejectOrKeepAsText(std::string_view text, bool explicitInlineMarker);
  void recordRejection(RejectedToolCall::Reason reason, std::optional<std::string> toolName,
                       std::optional<std::string> callID, std::string_view rawText,
                       std::optional<std::string> detail = std::nullopt);
  void recordRecoveryEvents(std::vector<ToolCallRecoveryEvent> events,
                            const std::vector<bool>& accepted);
  std::vector<ToolCallRecoveryEvent> takeScannerEvents();

  // End of generation.
  // Held markup that waited for more text, settled at the end; the text it releases.
  std::string settleHeldMarkup();
  std::string flushBufferAtEOS(bool returnBufferedText);
  std::optional<RejectedToolCall::Reason> endOfGenerationReason(std::string_view buffer) const;
  std::optional<RejectedToolCall::Reason> objectTest(std::string_view buffer) const;
  bool holdsBufferedCall() const;
  void flushMistralAtEOS();
  void flushLFM2AtEOS();
  void releaseTrailingText(std::string_view text);
  std::string textBeforeOpenToolCall(std::string_view text) const;

  void emit(std::string_view text);
  std::string cleaned(std::string_view text) const { return analysis_.cleanedResponseText(text); }
  std::vector<Output> takeQueue();
  bool hasStartCharacter(std::string_view text) const;
  static bool mayCompleteObject(std::string_view added);

  ToolCallValidationPolicy validationPolicy_;
  ToolCallFormat format_;
  std::shared_ptr<const ToolCallParser> parser_;
  std::optional<ToolDefinitions> tools_;
  std::optional<std::set<std::string, std::less<>>> allowedToolNames_;
  bool supportsBareJSONFallback_;
  std::optional<TextToolCallRecoveryScanner> recoveryScanner_;
  JSONLeadingObjectScanner jsonObjectScanner_;
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  MarkerArrival endTagArrival_;  // in the collected call
  std::string startCharacter_;
  std::vector<std::string> cleanedMarkers_;  // the tags that begin with the start character
  ToolCallTextAnalysis analysis_;

  State state_ = State::normal;
  std::string toolCallBuffer_;
  bool hasExplicitInlineMarker_ = false;
  HeldMarkup heldMarkup_ = HeldMarkup::none;
  std::string heldMarkerPrefix_;    // untagged path: a beginning of "<|python_tag|>"
  ToolCallEndWatch oversizedCall_;  // the rest of a quarantined call
  std::set<std::string, std::less<>> emittedToolCallIDs_;
  std::vector<Output> orderedOutputQueue_;
  bool orderedOutputEnabled_ = false;
  std::vector<RejectedToolCall> rejectedToolCalls_;
  std::int64_t rejectedToolCallCount_ = 0;
  std::vector<ToolCallRecoveryEvent> recoveryEvents_;
  std::int64_t recoveredToolCallCount_ = 0;
};

}  // namespace VantrelCommon
