#pragma once

// Sits in front of the tool-call processor and reads the text of one generation chunk by
// chunk. For every character it decides whether it is ordinary response text that the
// processor's own parser may inspect, text that must reach the response untouched (reasoning,
// code, JSON values, what follows an overflow), or a tool call written as plain text in another
// dialect than the generation's format (a "<tool_call>" frame, a Gemma 4 call, a bare Qwen
// function block, a Mistral call, or, under the permissive policy, a declared tool name
// followed by "[ARGS]"), which it recovers or rejects. Native frames of the generation's own
// format are handed on whole as ordinary text. Characters are extended grapheme clusters; the
// buffer bound counts UTF-8 bytes.
//
// A plain value owned by one processor and used from one thread.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelCommon/tools/MarkerArrival.h"
#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/ToolCallEndWatch.h"
#include "VantrelCommon/tools/ToolCallFormat.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/parsers/GemmaFunctionParser.h"
#include "VantrelCommon/tools/parsers/Qwen35ToolCallParser.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/JSONPrefixScanner.h"
#include "VantrelCommon/tools/values/LooseValue.h"
#include "VantrelCommon/tools/values/StructuredTextScanner.h"

namespace VantrelCommon {

class TextToolCallRecoveryScanner {
 public:
  // One unit of released text or one recovered or refused call, in order of occurrence.
  struct Output {
    enum class Kind { text, protectedText, toolCall, rejected };

    Kind kind = Kind::text;
    // The text of text and protectedText; the raw text of toolCall and rejected.
    std::string text;
    std::optional<ToolCall> call;         // toolCall
    RejectedToolCall::Reason reason{};    // rejected
    std::optional<std::string> toolName;  // rejected

    static Output plain(std::string text) { return {Kind::text, std::move(text), {}, {}, {}}; }
    static Output protectedText(std::string text) {
      return {Kind::protectedText, std::move(text), {}, {}, {}};
    }
    static Output toolCall(ToolCall call, std::string rawText) {
      return {Kind::toolCall, std::move(rawText), std::move(call), {}, {}};
    }
    static Output rejected(std::string rawText, RejectedToolCall::Reason reason,
                           std::optional<std::string> toolName) {
      return {Kind::rejected, std::move(rawText), {}, reason, std::move(toolName)};
    }
    bool operator==(const Output&) const = default;
  };

  // Nothing without tools or without allowed names. A disabled policy still gives a scanner:
  // it protects reasoning, code, JSON values and native frames but recovers nothing.
  static std::optional<TextToolCallRecoveryScanner> make(
      ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
      const std::optional<ToolDefinitions>& tools,
      const std::optional<std::set<std::string, std::less<>>>& allowedToolNames,
      std::size_t maximumBufferedByteCount);

  // The fast path: true when the chunk can go to the processor without being scanned.
  bool canPassThrough(std::string_view chunk);
  // The outputs that the chunk releases.
  std::vector<Output> process(std::string_view chunk);
  // The last outputs at the end of generation; the scanner is left empty.
  std::vector<Output> finish();

  // One event per recovered call, in the order of the calls; the consumer empties it.
  std::vector<ToolCallRecoveryEvent> events;

  // A call from a finished piece of text in one of the explicit dialects (its event appended).
  std::optional<ToolCall> recoverToolCall(std::string_view text, bool atEOS);
  // Every Mistral call of a text at the end of generation (one event each).
  std::vector<ToolCall> recoverMistralToolCalls(std::string_view text);

  ToolCallRecoveryPolicy policy() const { return policy_; }

 private:
  enum class ExplicitKind { toolCallFrame, gemma4, qwenFunction, mistral };

  // What a signal means.
  struct Kind {
    enum class Tag {
      nativeFrame,   // text: the end tag
      reasoning,     // text: the closing marker
      explicitCall,  // explicitKind
      declaredArgs,  // text: the tool name
      nativeUntilEOS,
      nativeInlineJSON,
      opaqueJSONValue,
      codeBacktick,
      codeTilde,
    };
    Tag tag = Tag::opaqueJSONValue;
    std::string text;
    ExplicitKind explicitKind = ExplicitKind::toolCallFrame;
    bool operator==(const Kind&) const = default;
  };

  struct Signal {
    std::string text;
    Kind kind;
  };

  // Where the scanner stands.
  struct Context {
    enum class Tag {
      reasoning,    // text: the closing marker
      codeFence,    // text: the fence character; length: the opening run
      codeSpan,     // length: the opening run
      nativeFrame,  // text: the end tag
      response,
      jsonValue,
      nativeUntilEOS,
      opaqueUntilEOS,
      quarantine,  // the rest of an oversized call, discarded up to its end
    };
    Tag tag = Tag::response;
    std::string text;
    std::size_t length = 0;
    bool operator==(const Context&) const = default;
  };

  // An explicit or declared-arguments call that began at the buffer's start and awaits text.
  struct PendingCandidate {
    bool isDeclaredArgs = false;
    ExplicitKind explicitKind = ExplicitKind::toolCallFrame;
    std::string toolName;  // declared arguments
  };

  struct CandidateEnd {
    enum class Kind { complete, malformed, needsMore };
    Kind kind = Kind::needsMore;
    std::size_t end = 0;  // byte offset just after the candidate (complete, malformed)
  };

  // The earliest signal of a text: its character index, length in characters and kind.
  struct FoundSignal {
    std::size_t index = 0;
    std::size_t length = 0;
    Kind kind;
  };

  struct ExplicitDialect {
    std::string_view marker;
    ExplicitKind kind;
  };
  // The explicit dialects in their order: "<tool_call>", "<|tool_call>", "<function=",
  // "[TOOL_CALLS]".
  static const std::vector<ExplicitDialect>& explicitDialects();
  // The tags that delimit a call of an explicit dialect; none for a Mistral call, which ends
  // with its object.
  static std::pair<std::optional<std::string>, std::optional<std::string>> explicitCallTags(
      ExplicitKind kind);

  TextToolCallRecoveryScanner() = default;

  // Scanning, one context at a time; each step answers whether the scan goes on.
  void scan(std::vector<Output>& outputs);
  bool scanResponse(std::vector<Output>& outputs);
  bool scanExplicit(ExplicitKind kind, std::vector<Output>& outputs);
  bool scanDeclaredArgs(const std::string& name, std::vector<Output>& outputs);
  bool scanInlineJSON(std::vector<Output>& outputs);
  bool scanCodeRun(const Characters& buffer, std::string_view character,
                   std::vector<Output>& outputs);
  bool scanReasoning(std::vector<Output>& outputs);
  bool scanCodeFence(std::vector<Output>& outputs);
  bool scanCodeSpan(std::vector<Output>& outputs);
  bool scanNativeFrame(std::vector<Output>& outputs);
  bool scanJSONValue(std::vector<Output>& outputs);
  // A call that outgrew the bound, held from the buffer's start: a resourceLimitExceeded
  // rejection of the held text up to the call's end; the rest of the call is discarded as it
  // arrives (the processor's quarantine rule).
  void quarantineOversizedCall(std::vector<Output>& outputs, std::optional<std::string> toolName,
                               const std::optional<std::string>& startTag,
                               const std::optional<std::string>& endTag);
  bool scanQuarantine();

  // The earliest signal of the buffer.
  std::optional<FoundSignal> earliestSignal();
  std::optional<FoundSignal> earliestDeclaredArgs(const Characters& text) const;
  std::size_t potentialSignalSuffixLength(const Characters& text) const;
  std::size_t holdBackLength(const Characters& text) const;
  bool isLineStart(const Characters& buffer, std::size_t index) const;
  bool exceedsBound(std::string_view text) const { return text.size() > maximumBufferedByteCount_; }
  // Where the format takes bare objects without tags, a JSON value that is an object is a call
  // to the processor, which quarantines it above the bound.
  bool isBareCall(std::string_view value) const {
    return !nativeStartTag_ && supportsBareJSON_ && value.starts_with('{');
  }

  // The text received and not yet released.
  std::string_view buffer() const { return std::string_view(held_).substr(start_); }
  // The buffer's characters, found once for the passes of a scan.
  Characters bufferCharacters();
  void append(std::string_view chunk);
  void replaceHeld(std::string text);

  // Releasing text from the buffer; every release notes its last character.
  void release(std::vector<Output>& outputs, Output::Kind kind, std::size_t byteCount);
  void releaseAll(std::vector<Output>& outputs, Output::Kind kind);
  std::string take(std::size_t byteCount);
  void noteReleased(std::string_view text);

  // The explicit dialects.
  CandidateEnd explicitCandidateEnd(ExplicitKind kind, std::string_view text) const;
  std::optional<ToolCall> parseExplicitCandidate(std::string_view text, ExplicitKind kind,
                                                 bool atEOS) const;
  std::optional<ToolCall> parseDeclaredArgsCandidate(std::string_view text,
                                                     std::string_view toolName) const;
  std::optional<ToolCall> parseMistralCall(std::string_view text,
                                           std::optional<std::string_view> expectedName) const;
  std::optional<std::string> rejectionToolName(std::string_view text, ExplicitKind kind) const;
  std::optional<ToolCall> recoverFramedCall(std::string_view text) const;
  bool isAllowed(std::string_view name) const { return allowedToolNames_.contains(name); }
  void appendEvent(const ToolCall& call, ToolCallRecoveryEvent::Dialect dialect,
                   ToolCallRecoveryEvent::Repair repair, bool wasIncompleteAtEOS);
  static ToolCallRecoveryEvent::Dialect dialect(ExplicitKind kind);

  bool supportsBareJSON_ = false;
  JSONPrefixScanner jsonPrefixScanner_;
  ToolCallFormat primaryFormat_ = ToolCallFormat::json;
  ToolCallRecoveryPolicy policy_ = ToolCallRecoveryPolicy::conservative;
  ToolDefinitions tools_;
  std::set<std::string, std::less<>> allowedToolNames_;
  std::vector<std::string> allowedToolNamesByLength_;
  std::vector<Signal> signals_;
  std::set<std::string, std::less<>> potentialSignalPrefixes_;
  std::size_t maximumPotentialSignalPrefixLength_ = 0;
  std::set<std::string, std::less<>> potentialPrefixEndCharacters_;
  std::size_t maximumBufferedByteCount_ = 0;
  JSONLeadingObjectScanner jsonScanner_{"{"};
  StructuredTextScanner gemmaScanner_;
  Qwen35ToolCallParser framedParser_{"<tool_call>", "</tool_call>"};
  GemmaFunctionParser gemmaParser_{"<|tool_call>", "<tool_call|>", "<|\"|>"};
  // The buffer is held_ from byte start_ on: released text leaves it by moving start_, so that
  // the passes of one scan neither copy the rest nor walk its characters again. The characters
  // of held_ and each signal's next occurrence from the buffer's start (character indexes in
  // them) are kept until held_ changes; a pass searches again only for a signal it has passed.
  std::string held_;
  std::size_t start_ = 0;
  // The characters view held_, so a copy of the scanner starts without them.
  struct HeldCharacters : std::optional<Characters> {
    HeldCharacters() = default;
    HeldCharacters(const HeldCharacters&) : std::optional<Characters>() {}
    HeldCharacters& operator=(const HeldCharacters&) {
      reset();
      return *this;
    }
  };
  HeldCharacters heldCharacters_;
  std::vector<std::optional<std::size_t>> nextSignalAt_;
  std::vector<bool> signalSearched_;
  Context context_;
  std::optional<std::string> previousSourceCharacter_;
  std::optional<PendingCandidate> pendingCandidate_;
  MarkerArrival frameEndArrival_;  // in the native frame being read
  std::optional<std::string> nativeStartTag_;
  ToolCallEndWatch oversizedCall_;  // in quarantine
};

}  // namespace VantrelCommon
