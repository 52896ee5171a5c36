// The end of generation of the tool-call processor: the text still held back becomes calls,
// rejections or cleaned response text.

#include <utility>

#include "VantrelCommon/tools/ToolCallProcessor.h"
#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/StructuredTextScanner.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view kMistralStartTag = "[TOOL_CALLS]";
constexpr std::string_view kMistralArgumentsMarker = "[ARGS]";
constexpr std::string_view kMistralCallIDMarker = "[CALL_ID]";

const StructuredTextScanner& callListScanner() {
  static const StructuredTextScanner scanner{{"'", "\""}, std::nullopt};
  return scanner;
}

bool isFunctionNameCharacter(std::string_view character) {
  return unicode::isLetterCharacter(character) || unicode::isNumberCharacter(character) ||
         character == "_" || character == "-" || character == ".";
}

// A Mistral call written without its "[TOOL_CALLS]" after an earlier one: a function name
// directly followed by "[ARGS]" or "[CALL_ID]".
bool beginsWithBareMistralCall(std::string_view text) {
  // The earlier marker ends the name. In "get_time[CALL_ID]ab1[ARGS]{}" the markers stand at 8 and
  // 20, so only "get_time" is tested; the later one would put brackets into the name and refuse
  // the call. A marker at 0 leaves no name at all.
  const auto arguments = findText(text, kMistralArgumentsMarker);
  const auto callID = findText(text, kMistralCallIDMarker);
  std::optional<std::size_t> marker = arguments;
  if (callID && (!marker || *callID < *marker)) marker = callID;
  if (!marker || *marker == 0) return false;
  const Characters name(text.substr(0, *marker));
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!isFunctionNameCharacter(name[i])) return false;
  }
  return true;
}

}  // namespace

// The scanner finishes first because it sees the text ahead of the matcher, then held markup is
// settled, and the call buffer comes last. The strings the first two steps return are dropped,
// since the result is taken from the ordered queue.
std::vector<ToolCallProcessor::Output> ToolCallProcessor::processEOSOutputs() {
  orderedOutputEnabled_ = true;
  if (recoveryScanner_) (void)handleRecoveryOutputs(recoveryScanner_->finish());
  (void)settleHeldMarkup();
  // These two formats are walked call by call, so that several calls, rejections and the text
  // between them keep their order. A quarantined call does not count as buffered and takes the
  // last branch.
  if (format_ == ToolCallFormat::lfm2 && startTag_ && holdsBufferedCall()) {
    flushLFM2AtEOS();
  } else if (format_ == ToolCallFormat::mistral && holdsBufferedCall()) {
    flushMistralAtEOS();
  } else {
    // A queue that has grown means the buffer was settled as a call or a rejection. Only if it has
    // not is the returned raw buffer emitted as text, cut before an unclosed start tag and then
    // cleaned.
    const auto queued = orderedOutputQueue_.size();
    const auto text = flushBufferAtEOS(true);
    if (orderedOutputQueue_.size() == queued && !text.empty()) {
      emit(cleaned(startTag_ ? textBeforeOpenToolCall(text) : text));
    }
  }
  // The outputs handed back already carry these calls and rejections, so leaving them here would
  // deliver them twice to a caller that also drains. The running counts are not touched.
  toolCalls.clear();
  rejectedToolCalls_.clear();
  return takeQueue();
}

// Uses the shared flush for every format. The flag governs only the call buffer: text released by
// the scanner or by held markup is returned either way, and buffered text comes back uncleaned.
std::optional<std::string> ToolCallProcessor::processEOS(bool returnBufferedText) {
  std::string released;
  if (recoveryScanner_) released = handleRecoveryOutputs(recoveryScanner_->finish());
  released += settleHeldMarkup();
  released += flushBufferAtEOS(returnBufferedText);
  if (released.empty()) return std::nullopt;
  return released;
}

std::string ToolCallProcessor::settleHeldMarkup() {
  // The exchange empties the prefix as it is read, so a second end call cannot release it again.
  if (!heldMarkerPrefix_.empty()) {
    auto text = cleaned(std::exchange(heldMarkerPrefix_, {}));
    emit(text);
    return text;
  }
  if (state_ != State::potentialToolCall || heldMarkup_ == HeldMarkup::none) return {};
  // No more text comes: the markup is settled as it would have been in one piece.
  auto released = scanPotentialToolCall({}, true);
  heldMarkup_ = HeldMarkup::none;
  // The whole start tag is present after all. In the potential state the buffer would be reported
  // as incomplete even with its end tag there; the collecting state looks for that end tag before
  // it picks a reason.
  if (state_ == State::potentialToolCall && hasPrefixText(toolCallBuffer_, *startTag_)) {
    state_ = State::collectingToolCall;
  }
  return released;
}

bool ToolCallProcessor::holdsBufferedCall() const {
  return (state_ == State::potentialToolCall || state_ == State::collectingToolCall ||
          state_ == State::collectingJSONToolCall) &&
         !toolCallBuffer_.empty();
}

std::string ToolCallProcessor::flushBufferAtEOS(bool returnBufferedText) {
  if (state_ == State::normal) return {};
  // Nothing of a quarantined call is parsed or returned here; only the state is cleared.
  if (state_ == State::quarantiningOversizedToolCall || toolCallBuffer_.empty()) {
    resetBuffer();
    return {};
  }
  const std::string buffer = toolCallBuffer_;
  auto calls = parser_->parseEOS(buffer, tools_);
  // Read before the calls are moved away. It counts parsed calls, not accepted ones, so a call
  // that was parsed but refused is neither recorded again below nor returned as text.
  bool gaveCall = !calls.empty();
  acceptToolCalls(std::move(calls), buffer);
  if (!gaveCall && recoveryScanner_) {
    auto recovered = recoveryScanner_->recoverMistralToolCalls(buffer);
    gaveCall = !recovered.empty();
    // Taken before acceptance, so that the events can be paired with the accepted flags of the
    // same calls.
    auto events = takeScannerEvents();
    const auto accepted = acceptToolCalls(std::move(recovered), buffer);
    recordRecoveryEvents(std::move(events), accepted);
  }
  bool rejected = false;
  if (!gaveCall) {
    // The reason depends on state_ and the inline marker flag, so the buffer is reset only after
    // this.
    if (const auto reason = endOfGenerationReason(buffer)) {
      recordRejection(*reason, std::nullopt, std::nullopt, buffer);
      rejected = true;
    }
  }
  resetBuffer();
  if (returnBufferedText && !gaveCall && !rejected) return buffer;
  return {};
}

// No reason means that the buffer is ordinary text, which the caller may release.
std::optional<RejectedToolCall::Reason> ToolCallProcessor::endOfGenerationReason(
    std::string_view buffer) const {
  using Reason = RejectedToolCall::Reason;
  switch (state_) {
    case State::potentialToolCall:
      // With "<tool_call>", nine matching characters are needed. "<tool_cal" is a cut-off tag and
      // gives incompleteOutput, "<tool_calx>" departs from the tag and gives malformedSyntax, and
      // "<tool_" is too short and stays text.
      if (startTag_ && markerFragment(buffer, *startTag_)) {
        return isPrefixCompatible(buffer, *startTag_) ? Reason::incompleteOutput
                                                      : Reason::malformedSyntax;
      }
      return std::nullopt;
    case State::collectingToolCall:
      if (startTag_) {
        // An end tag inside a JSON string of the call does not close it.
        if (endTag_ && ToolCallEndWatch().begin(buffer, startTag_, endTag_)) {
          return analysis_.failureReason(buffer);
        }
        return Reason::incompleteOutput;
      }
      // An explicit marker already announces a call, so the intent test below is skipped. Without
      // one, an object that does not look like a call stays text.
      if (hasExplicitInlineMarker_) return objectTest(buffer);
      [[fallthrough]];
    case State::collectingJSONToolCall:
      if (!analysis_.toolIntent(buffer)) return std::nullopt;
      return objectTest(buffer);
    case State::quarantiningOversizedToolCall:
      return Reason::resourceLimitExceeded;
    case State::normal:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<RejectedToolCall::Reason> ToolCallProcessor::objectTest(
    std::string_view buffer) const {
  if (!jsonObjectScanner_.leadingObject(buffer)) return RejectedToolCall::Reason::incompleteOutput;
  return analysis_.failureReason(buffer);
}

// Cuts the buffer into candidates that each run through the end of their first JSON object, and
// settles them in order. A buffer without the start tag is released whole as trailing text.
void ToolCallProcessor::flushMistralAtEOS() {
  std::string remaining;
  if (!hasPrefixText(toolCallBuffer_, kMistralStartTag)) {
    remaining = toolCallBuffer_;
  } else {
    std::string calls = toolCallBuffer_;
    while (true) {
      const auto brace = findText(calls, "{");
      const auto object =
          brace ? jsonObjectScanner_.leadingObject(std::string_view(calls).substr(*brace))
                : std::nullopt;
      if (!object) {
        // An object that never closes takes the whole rest with it: one rejection, and no text
        // left to release.
        recordRejection(RejectedToolCall::Reason::incompleteOutput, std::nullopt, std::nullopt,
                        calls);
        break;
      }
      // The object is a view into calls, so the pointer difference is its end offset; calls must
      // not change before this. In "[TOOL_CALLS]f[ARGS]{"a":1}" the brace is at 19 and the end at
      // 26.
      const auto end =
          static_cast<std::size_t>(object->object.data() + object->object.size() - calls.data());
      const std::string candidate = calls.substr(0, end);
      const std::string rest = calls.substr(end);
      auto call = parser_->parse(candidate, tools_);
      if (!call && recoveryScanner_) call = recoveryScanner_->recoverToolCall(candidate, false);
      if (call) {
        auto events = takeScannerEvents();
        const bool accepted = acceptToolCall(std::move(*call), candidate);
        recordRecoveryEvents(std::move(events), {accepted});
      } else {
        recordRejection(analysis_.failureReason(candidate), std::nullopt, std::nullopt, candidate);
      }
      // The next call of the list, after the line breaks that may separate the calls, with or
      // without its own "[TOOL_CALLS]".
      const auto next = trimmedOfWhitespace(rest);
      if (!next.empty() &&
          (hasPrefixText(next, kMistralStartTag) || beginsWithBareMistralCall(next))) {
        // next is a view into rest, and its distance from the start is the whitespace to skip.
        // When no call follows, rest is released with that whitespace intact.
        calls = rest.substr(static_cast<std::size_t>(next.data() - rest.data()));
        continue;
      }
      remaining = rest;
      break;
    }
  }
  resetBuffer();
  if (!remaining.empty()) releaseTrailingText(remaining);
}

// Alternates between text before a start tag and the bracketed list after it. The views point into
// a local copy, so they do not depend on toolCallBuffer_.
void ToolCallProcessor::flushLFM2AtEOS() {
  std::string remaining;
  const std::string buffer = toolCallBuffer_;
  std::string_view calls = buffer;
  while (true) {
    const auto start = findText(calls, *startTag_);
    if (!start) {
      remaining = calls;
      break;
    }
    releaseTrailingText(calls.substr(0, *start));
    const auto afterTag = *start + startTag_->size();
    const auto list = calls.substr(afterTag);
    // The list ends at its matching bracket, not at the end tag. An end tag after it stays in
    // calls and passes through releaseTrailingText with the text that follows.
    const auto open = callListScanner().firstTopLevelIndex("[", list);
    const auto close = open ? callListScanner().matchingCloseIndex(list, *open) : std::nullopt;
    if (!close) {
      recordRejection(RejectedToolCall::Reason::incompleteOutput, std::nullopt, std::nullopt,
                      calls.substr(*start));
      break;
    }
    // The bracket positions count from afterTag. With the tag ending at 20 and the list "[f()]",
    // close is 4 and end is 25, just past the bracket.
    const auto end = afterTag + *close + 1;
    const auto candidate = calls.substr(*start, end - *start);
    calls = calls.substr(end);
    // Every call of the list, in order.
    if (auto parsed = parseCandidate(candidate); !parsed.empty()) {
      acceptToolCalls(std::move(parsed), candidate);
    } else {
      recordRejection(analysis_.failureReason(candidate), std::nullopt, std::nullopt, candidate);
    }
  }
  resetBuffer();
  if (!remaining.empty()) releaseTrailingText(remaining);
}

// Releases text in order while turning each near miss found into a rejection. For the tag
// "<tool_call>", "ok <tool_calx> bye" gives the text "ok ", a rejection of "<tool_calx>" and the
// text " bye". A fragment is never empty, so the loop advances.
void ToolCallProcessor::releaseTrailingText(std::string_view text) {
  const auto release = [&](std::string_view piece) {
    emit(cleaned(startTag_ ? textBeforeOpenToolCall(piece) : piece));
  };
  while (startTag_) {
    const auto fragment = markerFragment(text, *startTag_);
    if (!fragment) break;
    release(text.substr(0, fragment->offset));
    recordRejection(RejectedToolCall::Reason::malformedSyntax, std::nullopt, std::nullopt,
                    fragment->text);
    text = text.substr(fragment->offset + fragment->text.size());
  }
  release(text);
}

// Needs a start tag. Closed pairs are stepped over and left for the cleaning, which removes them
// whole; the cut falls at the first start tag with no end tag after it. Without an end tag, that
// is the first start tag.
std::string ToolCallProcessor::textBeforeOpenToolCall(std::string_view text) const {
  std::size_t from = 0;
  while (const auto start = findText(text, *startTag_, from)) {
    const auto close =
        endTag_ ? findText(text, *endTag_, *start + startTag_->size()) : std::nullopt;
    if (!close) return std::string(text.substr(0, *start));
    from = *close + endTag_->size();
  }
  return std::string(text);
}

}  // namespace VantrelCommon
