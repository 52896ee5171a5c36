/*
 * Turns streamed model text into response text, tool calls and rejections. A chunk first meets the
 * optional recovery scanner, then the tagged or the untagged matcher, depending on whether the
 * parser has a start tag; both hold unfinished candidates in one buffer whose meaning the state
 * gives. Parsed calls pass the name check, validation and id assignment before they are stored. In
 * the tagged path, text after a finished candidate is matched again from the normal state, so one
 * chunk can yield several calls. Once ordered output is switched on, the results also enter a
 * queue in the order in which they were found.
 */
#include "VantrelCommon/tools/ToolCallProcessor.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "VantrelCommon/tools/ToolCallIDs.h"
#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/ToolCallFrame.h"
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"
#include "VantrelCommon/tools/validation/ToolCallValidation.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view kPythonTag = "<|python_tag|>";
constexpr std::string_view kFrameStartTag = "<tool_call>";
constexpr std::string_view kFrameEndTag = "</tool_call>";

std::optional<std::size_t> firstCharacterIndex(const Characters& text, std::string_view character,
                                               std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (sameCharacter(text[i], character)) return i;
  }
  return std::nullopt;
}

// The search counts characters, but the result is a byte offset, so that callers can cut the text
// with substr at a character boundary.
std::optional<std::size_t> firstCharacterOffset(std::string_view text, std::string_view character) {
  const Characters characters(text);
  const auto i = firstCharacterIndex(characters, character);
  if (!i) return std::nullopt;
  return characters.offset(*i);
}

// An empty tag counts as no tag: the choice between the tagged and the untagged path rests on
// whether startTag_ has a value.
std::optional<std::string> nonEmpty(std::optional<std::string> tag) {
  if (tag && tag->empty()) return std::nullopt;
  return tag;
}

// The index of the first character that starts at or after a byte offset.
std::size_t characterIndexAtOrAfter(const Characters& text, std::size_t byteOffset) {
  // Gives text.size() when no character starts at or after the offset, which makes an empty final
  // slice.
  std::size_t i = 0;
  while (i < text.size() && text.offset(i) < byteOffset) ++i;
  return i;
}

// Moves the elements and not the vector itself, so the member keeps its capacity for the next
// chunks.
template <class T>
std::vector<T> takeKeepingStorage(std::vector<T>& items) {
  std::vector<T> taken(std::make_move_iterator(items.begin()),
                       std::make_move_iterator(items.end()));
  items.clear();
  return taken;
}

}  // namespace

// MARK: - Creation

ToolCallProcessor::ToolCallProcessor(ToolCallFormat format, std::optional<ToolDefinitions> tools,
                                     ToolCallPolicy toolCallPolicy)
    : ToolCallProcessor(format, createParser(format), std::move(tools), toolCallPolicy) {}

// The parser must not be null: its tags are read while the members are being initialised.
ToolCallProcessor::ToolCallProcessor(ToolCallFormat format,
                                     std::shared_ptr<const ToolCallParser> parser,
                                     std::optional<ToolDefinitions> tools,
                                     ToolCallPolicy toolCallPolicy)
    : validationPolicy_(toolCallPolicy.validation),
      format_(format),
      parser_(std::move(parser)),
      tools_(std::move(tools)),
      supportsBareJSONFallback_(parser_->supportsBareJSON()),
      startTag_(nonEmpty(parser_->startTag())),
      endTag_(nonEmpty(parser_->endTag())),
      endTagArrival_(endTag_.value_or("")),
      startCharacter_(startTag_ ? std::string(firstCharacter(*startTag_)) : std::string()),
      analysis_(format, startTag_, endTag_) {
  if (startTag_) cleanedMarkers_.push_back(*startTag_);
  // scanPotentialToolCall only stops at the start character, so the end tag can be looked for
  // there only if it begins with the same one, as "</tool_call>" does for "<tool_call>".
  if (startTag_ && endTag_ && startsWithCharacter(*endTag_, startCharacter_)) {
    cleanedMarkers_.push_back(*endTag_);
  }
  // The set exists as soon as tools are given, even if no entry has a usable name; acceptToolCall
  // then rejects every call as undeclared. Without tools there is no name check.
  if (tools_) {
    allowedToolNames_.emplace();
    for (const auto& tool : *tools_) {
      const auto* function = looseEntry(tool, "function");
      if (function == nullptr || !function->is_object()) continue;
      if (auto name = looseString(*function, "name")) allowedToolNames_->insert(std::move(*name));
    }
  }
  recoveryScanner_ = TextToolCallRecoveryScanner::make(
      format, toolCallPolicy.recovery, tools_, allowedToolNames_, maximumToolCallBufferByteCount);
}

// MARK: - Ordered outputs

std::vector<ToolCallProcessor::Output> ToolCallProcessor::processChunkOutputs(
    std::string_view chunk) {
  // This switch is never turned back off here. If matching released text but queued nothing, the
  // text is queued now, so it is not lost. The separate lists are cleared because the queue
  // already carries their contents, which means that the drain methods find no calls or rejections
  // afterwards; recovery events stay for their own drain.
  orderedOutputEnabled_ = true;
  const auto queued = orderedOutputQueue_.size();
  const auto released = processChunk(chunk);
  if (orderedOutputQueue_.size() == queued && released) emit(cleaned(*released));
  toolCalls.clear();
  rejectedToolCalls_.clear();
  return takeQueue();
}

std::optional<std::string> ToolCallProcessor::processChunk(std::string_view chunk) {
  auto released = routeChunk(chunk);
  if (released.empty()) return std::nullopt;
  return released;
}

std::vector<ToolCall> ToolCallProcessor::drainToolCalls() {
  return takeKeepingStorage(toolCalls);
}

std::vector<RejectedToolCall> ToolCallProcessor::drainRejectedToolCalls() {
  return takeKeepingStorage(rejectedToolCalls_);
}

std::vector<ToolCallRecoveryEvent> ToolCallProcessor::drainRecoveryEvents() {
  return takeKeepingStorage(recoveryEvents_);
}

std::vector<ToolCallProcessor::Output> ToolCallProcessor::takeQueue() {
  return takeKeepingStorage(orderedOutputQueue_);
}

void ToolCallProcessor::emit(std::string_view text) {
  if (orderedOutputEnabled_ && !text.empty()) {
    orderedOutputQueue_.push_back(Output::response(std::string(text)));
  }
}

// A cheap test that spares a fresh scan of the whole buffer for chunks that cannot close an
// object.
bool ToolCallProcessor::mayCompleteObject(std::string_view added) {
  return added.find('}') != std::string_view::npos;
}

bool ToolCallProcessor::hasStartCharacter(std::string_view text) const {
  // Without a start tag the start character is empty, and the answer is false without a search.
  return !startCharacter_.empty() && containsText(text, startCharacter_);
}

// MARK: - Routing

std::string ToolCallProcessor::routeChunk(std::string_view chunk) {
  if (recoveryScanner_) {
    if (!recoveryScanner_->canPassThrough(chunk)) {
      return handleRecoveryOutputs(recoveryScanner_->process(chunk));
    }
    // Matching is skipped only in the normal state, where no candidate is being collected, and
    // only if the start tag is absent or begins with "<" or "[". A tag with another first
    // character still has to be looked for by matchChunk.
    if (state_ == State::normal && (!startTag_ || startsWithCharacter(*startTag_, "<") ||
                                    startsWithCharacter(*startTag_, "["))) {
      emit(chunk);
      return std::string(chunk);
    }
  }
  return matchChunk(chunk);
}

std::string ToolCallProcessor::handleRecoveryOutputs(
    std::vector<TextToolCallRecoveryScanner::Output> outputs) {
  // The scanner's events belong to its own call outputs; taken now so that recoveries made
  // while matching its text outputs are paired with their own outcomes.
  auto events = takeScannerEvents();
  std::string released;
  std::vector<bool> accepted;
  using Kind = TextToolCallRecoveryScanner::Output::Kind;
  for (auto& output : outputs) {
    switch (output.kind) {
      case Kind::text:
        released += matchChunk(output.text);
        break;
      case Kind::protectedText:
        // Protected text skips matchChunk, so markers inside it cannot start a call.
        emit(output.text);
        released += output.text;
        break;
      case Kind::toolCall:
        // One entry per call output, in order, so that recordRecoveryEvents can pair entry i with
        // event i. A call that fails its checks still adds its false.
        accepted.push_back(acceptToolCall(std::move(*output.call), output.text));
        break;
      case Kind::rejected:
        recordRejection(output.reason, std::move(output.toolName), std::nullopt, output.text);
        break;
    }
  }
  recordRecoveryEvents(std::move(events), accepted);
  return released;
}

// Text that the processor held has passed the recovery scanner already: matched again, it
// never goes back to the scanner, which would read it twice, after text it still holds, or
// after the end of generation has emptied it.
std::string ToolCallProcessor::matchChunk(std::string_view chunk) {
  return startTag_ ? processTaggedChunk(chunk) : processUntaggedChunk(chunk);
}

ToolCallProcessor::JSONStart ToolCallProcessor::jsonObjectStart(std::string_view text,
                                                                std::size_t from) {
  // Only the first characters are read: a held candidate is looked at again for every chunk.
  auto rest = text.substr(from);
  std::string_view character;
  // Skips whitespace and takes one character; false means that the text ran out.
  const auto nextAfterWhitespace = [&] {
    do {
      if (rest.empty()) return false;
      character = firstCharacter(rest);
      rest.remove_prefix(character.size());
    } while (unicode::isWhitespaceCharacter(character));
    return true;
  };
  // Running out before the brace is notJSON, running out after it is undecided: "{ " may still
  // become an object, "{}" and "{ \"" are object starts, and "{x" is notJSON.
  if (!nextAfterWhitespace() || !sameCharacter(character, "{")) return JSONStart::notJSON;
  if (!nextAfterWhitespace()) return JSONStart::undecided;
  if (sameCharacter(character, "\"") || sameCharacter(character, "}")) {
    return JSONStart::objectStart;
  }
  return JSONStart::notJSON;
}

ToolCallProcessor::Trigger ToolCallProcessor::toolCallTrigger(std::string_view chunk) const {
  const Characters characters(chunk);
  const auto start = firstCharacterIndex(characters, startCharacter_);
  if (!supportsBareJSONFallback_) return start ? Trigger::potential : Trigger::none;
  const auto brace = firstCharacterIndex(characters, "{");
  if (start && (!brace || *brace > *start)) return Trigger::potential;
  if (!start && !brace) return Trigger::none;
  if (!start) return Trigger::json;
  // With both present and the brace first, the brace wins unless it cannot open an object: with
  // "<" as the start character, "{x <" gives potential, while "{\"a <" gives json. A brace alone
  // is not examined here; continueJSONToolCall does that.
  const auto kind = jsonObjectStart(chunk, characters.offset(*brace));
  return kind == JSONStart::notJSON ? Trigger::potential : Trigger::json;
}

// MARK: - Tag path

std::string ToolCallProcessor::processTaggedChunk(std::string_view chunk) {
  // Must come before the chunk is appended: in quarantine the buffer stays empty and the text is
  // only searched for the end of the call.
  if (state_ == State::quarantiningOversizedToolCall) return continueQuarantine(chunk);
  auto trigger = Trigger::none;
  if (state_ == State::normal) {
    trigger = toolCallTrigger(chunk);
    if (trigger == Trigger::none) {
      emit(chunk);
      return std::string(chunk);
    }
  }
  toolCallBuffer_ += chunk;
  std::string released;
  switch (state_) {
    case State::normal: {
      const bool json = trigger == Trigger::json;
      // Each return to the normal state empties the buffer, so it now equals the chunk in which
      // the trigger found this very character, and the optional has a value.
      const auto cut = *firstCharacterOffset(toolCallBuffer_, json ? "{" : startCharacter_);
      const std::string prefix = toolCallBuffer_.substr(0, cut);
      toolCallBuffer_.erase(0, cut);
      if (json) {
        state_ = State::collectingJSONToolCall;
        return continueJSONToolCall(prefix, toolCallBuffer_);
      }
      state_ = State::potentialToolCall;
      released = scanPotentialToolCall(prefix);
      break;
    }
    case State::potentialToolCall:
      // Held markup with an open near miss is only settled by a ">" or a new start character.
      if (heldMarkup_ == HeldMarkup::nearMiss && chunk.find('>') == std::string_view::npos &&
          !hasStartCharacter(chunk)) {
        return {};
      }
      released = scanPotentialToolCall({});
      break;
    case State::collectingToolCall:
      return collectToolCall({});
    case State::collectingJSONToolCall:
      return continueJSONToolCall({}, chunk);
    case State::quarantiningOversizedToolCall:
      return {};
  }
  // The chunk that completes the start tag may also hold the whole call, so collecting begins at
  // once. The arrival tracker is reset first because its earlier progress belongs to other text.
  if (state_ == State::potentialToolCall && hasPrefixText(toolCallBuffer_, *startTag_)) {
    state_ = State::collectingToolCall;
    endTagArrival_.reset();
    return collectToolCall(std::move(released));
  }
  return released;
}

std::string ToolCallProcessor::collectToolCall(std::string released) {
  // The size is checked before the search for an end, so even a call whose end tag is already
  // buffered is rejected once it exceeds the limit.
  if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) {
    return released + quarantineOversizedToolCall();
  }
  // With no end tag nothing in this method finishes the call, and it stays buffered.
  if (!endTag_) return released;
  // A call can only end at an end tag that has just arrived.
  if (!endTagArrival_.arrived(toolCallBuffer_)) return released;
  std::optional<std::size_t> end;
  // For this tag pair the frame function decides where the call ends. It may give nothing although
  // the end tag has arrived, and then collecting goes on.
  if (startTag_ == kFrameStartTag && endTag_ == kFrameEndTag) {
    end = endOfToolCallFrame(toolCallBuffer_);
  } else if (const auto at = findText(toolCallBuffer_, *endTag_)) {
    end = *at + endTag_->size();
  }
  if (!end) return released;
  // Both parts are copied because resetBuffer clears their source. The reset comes before the
  // outcome is handled, since resumeAfterCall needs the normal state and an empty buffer.
  const std::string candidate = toolCallBuffer_.substr(0, *end);
  const std::string rest = toolCallBuffer_.substr(*end);
  resetBuffer();

  if (auto calls = parseCandidate(candidate); !calls.empty()) {
    acceptToolCalls(std::move(calls), candidate);
  } else if (auto recovered = recoveryScanner_ ? recoveryScanner_->recoverToolCall(candidate, false)
                                               : std::nullopt) {
    // Taking the scanner's events now ties them to this call's outcome and not to one from the
    // remaining text.
    auto events = takeScannerEvents();
    const bool accepted = acceptToolCall(std::move(*recovered), candidate);
    recordRecoveryEvents(std::move(events), {accepted});
  } else {
    recordRejection(analysis_.failureReason(candidate), std::nullopt, std::nullopt, candidate);
  }
  return released + resumeAfterCall(rest);
}

std::string ToolCallProcessor::resumeAfterCall(std::string_view rest) {
  // The rest goes through matching again only if it holds something that could begin a call, so
  // back-to-back calls in one chunk are each found. The state must already be normal.
  if (hasStartCharacter(rest) || (supportsBareJSONFallback_ && containsText(rest, "{"))) {
    return matchChunk(rest);
  }
  emit(rest);
  return std::string(rest);
}

// Walks from one start character to the next and decides about each segment. The first possible
// tag ends the walk: the text before it is released and the rest stays buffered. A malformed
// fragment is recorded as a rejection and left out of the text. If nothing has to be held, all
// remaining text is released and the state returns to normal. With atEnd no unfinished markup is
// held back, as nothing can complete it any more. The prefix is text already decided, and it is
// emitted first to keep the order.
std::string ToolCallProcessor::scanPotentialToolCall(std::string_view prefix, bool atEnd) {
  emit(prefix);
  std::string released(prefix);
  const auto release = [&](std::string_view text) {
    auto clean = cleaned(text);
    emit(clean);
    released += clean;
  };
  const Characters buffer(toolCallBuffer_);
  const Characters tag(*startTag_);
  const auto text = [&](std::size_t from, std::size_t to) {
    return std::string_view(toolCallBuffer_)
        .substr(buffer.offset(from), buffer.offset(to) - buffer.offset(from));
  };
  // Markup that later text may still complete, so that what is released does not depend on
  // where the text was cut into chunks: a beginning of the end tag, or a near miss of either
  // tag in the last segment before its closing ">" has come.
  const auto heldMarkup = [&](std::size_t p, std::string_view segment, bool lastSegment) {
    if (atEnd) return HeldMarkup::none;
    for (const auto& marker : cleanedMarkers_) {
      if (marker != *startTag_ && buffer.size() - p < Characters(marker).size() &&
          isPrefixCompatible(text(p, buffer.size()), marker)) {
        return HeldMarkup::prefix;
      }
      if (lastSegment && segment.find('>') == std::string_view::npos &&
          markerFragment(segment, marker)) {
        return HeldMarkup::nearMiss;
      }
    }
    return HeldMarkup::none;
  };
  heldMarkup_ = HeldMarkup::none;
  // Index of the first character that has been neither released nor dropped.
  std::size_t dealtWith = 0;
  auto position = firstCharacterIndex(buffer, startCharacter_);
  while (position) {
    const auto p = *position;
    const auto remaining = buffer.size() - p;
    const auto next = firstCharacterIndex(buffer, startCharacter_, p + 1);
    const auto segment = text(p, next.value_or(buffer.size()));
    // Either the whole tag stands here, or the buffer ends within it: for "<tool_call>" a
    // remaining "<tool" is 5 of 11 characters and is kept until more text arrives.
    const bool beginsTag =
        buffer.matchesAt(p, tag) || (!atEnd && remaining < tag.size() &&
                                     isPrefixCompatible(text(p, buffer.size()), *startTag_));
    if (!beginsTag) heldMarkup_ = heldMarkup(p, segment, !next);
    if (beginsTag || heldMarkup_ != HeldMarkup::none) {
      release(text(dealtWith, p));
      // A copy is needed, since the view points into the string that the next line overwrites.
      const std::string kept(text(p, buffer.size()));
      toolCallBuffer_ = kept;
      return released;
    }
    if (const auto fragment = markerFragment(segment, *startTag_)) {
      release(text(dealtWith, p));
      recordRejection(RejectedToolCall::Reason::malformedSyntax, std::nullopt, std::nullopt,
                      fragment->text);
      // The fragment's offset counts bytes from the start of the segment; its end is turned back
      // into a character index because the slices here are taken by character.
      dealtWith = characterIndexAtOrAfter(
          buffer, buffer.offset(p) + fragment->offset + fragment->text.size());
    }
    position = next;
  }
  release(text(dealtWith, buffer.size()));
  toolCallBuffer_.clear();
  state_ = State::normal;
  return released;
}

// Handles a held candidate that begins with "{". On the first call, added is a view of
// toolCallBuffer_ itself, so it has to be read before the buffer is cleared. The prefix is the
// text before the brace, and it is released whatever becomes of the object.
std::string ToolCallProcessor::continueJSONToolCall(std::string_view prefix,
                                                    std::string_view added) {
  const auto releaseAll = [&] {
    state_ = State::normal;
    auto text = cleaned(std::string(prefix) + toolCallBuffer_);
    toolCallBuffer_.clear();
    emit(text);
    return text;
  };
  // A text never has more graphemes than bytes, so the cheap byte comparison spares the grapheme
  // count for short buffers.
  if (toolCallBuffer_.size() > maxJSONFallbackBufferLength &&
      unicode::graphemeCount(toolCallBuffer_) > maxJSONFallbackBufferLength) {
    return releaseAll();
  }
  if (jsonObjectStart(toolCallBuffer_, 0) == JSONStart::notJSON) {
    // The brace turned out to open no object, but a start tag may follow it, so the held text is
    // matched afresh. This does not loop: for the same brace toolCallTrigger now answers
    // potential, because a start character is present too.
    if (!containsText(toolCallBuffer_, *startTag_)) return releaseAll();
    state_ = State::normal;
    const std::string held = std::move(toolCallBuffer_);
    // A moved-from string has no specified content, so it is cleared explicitly before matchChunk
    // appends to it.
    toolCallBuffer_.clear();
    emit(prefix);
    return std::string(prefix) + matchChunk(held);
  }
  // The object can only be completed by a closing brace that has just arrived.
  const auto leading =
      mayCompleteObject(added) ? jsonObjectScanner_.leadingObject(toolCallBuffer_) : std::nullopt;
  emit(prefix);
  std::string released(prefix);
  if (!leading) return released;
  // Copied before the buffer that was scanned is cleared.
  const std::string object(leading->object);
  const std::string rest(leading->rest);
  state_ = State::normal;
  toolCallBuffer_.clear();
  const bool restMayHoldCall = hasStartCharacter(rest) || containsText(rest, "{");
  if (auto call = parser_->parse(object, tools_)) {
    // The result can be ignored: the call is either stored or recorded as rejected, and in neither
    // case does the object become text.
    acceptToolCall(std::move(*call), object);
    if (restMayHoldCall) return released + matchChunk(rest);
    emit(rest);
    return released + rest;
  }
  // An object that shows tool intent is recorded as a rejection and withheld; any other object is
  // ordinary JSON and goes out as text, ahead of whatever the rest yields.
  const bool rejected = rejectIfToolIntent(object);
  if (restMayHoldCall) {
    if (!rejected) {
      emit(object);
      released += object;
    }
    return released + matchChunk(rest);
  }
  const std::string text = (rejected ? std::string() : object) + rest;
  emit(text);
  return released + text;
}

// MARK: - Untagged path

std::string ToolCallProcessor::processUntaggedChunk(std::string_view chunk) {
  if (state_ == State::quarantiningOversizedToolCall) return continueQuarantine(chunk);
  if (state_ != State::normal) {
    toolCallBuffer_ += chunk;
    return continueUntaggedToolCall(chunk);
  }
  // A beginning of the inline marker held back from the last chunk comes first.
  std::string joined;
  if (!heldMarkerPrefix_.empty()) {
    // joined is declared outside this block because chunk becomes a view of it and is used to the
    // end of the method.
    joined = std::exchange(heldMarkerPrefix_, {}) + std::string(chunk);
    chunk = joined;
  }
  const auto brace = firstCharacterOffset(chunk, "{");
  if (!brace) {
    // The flag outlives this chunk: an object in a later chunk still counts as explicitly marked,
    // until resetBuffer clears it.
    if (containsText(chunk, kPythonTag)) hasExplicitInlineMarker_ = true;
    // Cleaning removes the marker only when it is whole.
    if (format_ == ToolCallFormat::llama3) {
      // Looks for the longest end of the chunk that begins the marker, at most 13 of its 14
      // characters. For "Hi <|py" the match comes at k = 4: "<|py" is held and "Hi " goes out.
      for (auto k = std::min(chunk.size(), kPythonTag.size() - 1); k > 0; --k) {
        if (kPythonTag.starts_with(chunk.substr(chunk.size() - k))) {
          heldMarkerPrefix_ = std::string(chunk.substr(chunk.size() - k));
          chunk.remove_suffix(k);
          break;
        }
      }
    }
    emit(cleaned(chunk));
    return std::string(chunk);
  }
  const auto prefix = chunk.substr(0, *brace);
  toolCallBuffer_ = std::string(chunk.substr(*brace));
  state_ = State::collectingToolCall;
  if (containsText(prefix, kPythonTag)) hasExplicitInlineMarker_ = true;
  const std::string shown = removingOccurrences(prefix, kPythonTag);
  emit(shown);
  if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) {
    return shown + quarantineOversizedToolCall();
  }
  // The chunk that opens the object may already complete the call, so parsing is tried at once.
  // The raw text includes the prefix, marker and all, so that a rejection shows it.
  if (auto call = parser_->parse(toolCallBuffer_, tools_)) {
    acceptToolCall(std::move(*call), std::string(prefix) + toolCallBuffer_);
    resetBuffer();
    return shown;
  }
  return shown + decideOnCompleteObject();
}

std::string ToolCallProcessor::continueUntaggedToolCall(std::string_view added) {
  if (toolCallBuffer_.size() > maximumToolCallBufferByteCount) {
    return quarantineOversizedToolCall();
  }
  // Held text that begins with "{" becomes a call, or a complete object, only once a closing
  // brace or parenthesis arrives.
  if (!mayCompleteObject(added) && added.find(')') == std::string_view::npos) return {};
  if (auto call = parser_->parse(toolCallBuffer_, tools_)) {
    acceptToolCall(std::move(*call), toolCallBuffer_);
    resetBuffer();
    return {};
  }
  return decideOnCompleteObject();
}

// Without a complete leading object the buffer is left as it is and waits for more text. Otherwise
// the whole buffer is settled, as a rejection or as text.
std::string ToolCallProcessor::decideOnCompleteObject() {
  if (!jsonObjectScanner_.leadingObject(toolCallBuffer_)) return {};
  // The flag is read and the text copied first, because resetBuffer clears both.
  const bool marker = hasExplicitInlineMarker_;
  const std::string text = toolCallBuffer_;
  resetBuffer();
  if (rejectOrKeepAsText(text, marker)) return {};
  emit(text);
  return text;
}

// These four belong together: a new candidate must not inherit the marker flag or the end-tag
// progress of the last one.
void ToolCallProcessor::resetBuffer() {
  state_ = State::normal;
  toolCallBuffer_.clear();
  hasExplicitInlineMarker_ = false;
  endTagArrival_.reset();
}

// MARK: - Oversized calls

std::string ToolCallProcessor::quarantineOversizedToolCall() {
  // Looks for the call's end in what is already buffered. If it is there, the rejection covers the
  // text up to it and the rest is matched as usual. If not, the whole buffer is rejected and
  // dropped, and later chunks are discarded until the end comes.
  const auto end = oversizedCall_.begin(toolCallBuffer_, startTag_, endTag_);
  recordRejection(
      RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt, std::nullopt,
      std::string_view(toolCallBuffer_).substr(0, end.value_or(toolCallBuffer_.size())));
  const std::string rest = end ? toolCallBuffer_.substr(*end) : std::string();
  resetBuffer();
  if (end) return resumeAfterCall(rest);
  // Set after resetBuffer, which would otherwise put the state back to normal.
  state_ = State::quarantiningOversizedToolCall;
  return {};
}

std::string ToolCallProcessor::continueQuarantine(std::string_view chunk) {
  // The end is an offset into this chunk. No further rejection is recorded, since the call got its
  // one when quarantine began.
  const auto end = oversizedCall_.feed(chunk);
  if (!end) return {};
  state_ = State::normal;
  return resumeAfterCall(chunk.substr(*end));
}

// MARK: - Calls and rejections

std::vector<ToolCall> ToolCallProcessor::parseCandidate(std::string_view candidate) const {
  return parser_->parseAll(candidate, tools_);
}

bool ToolCallProcessor::acceptToolCall(ToolCall call, std::string_view rawText) {
  // The name is checked before the arguments, and an id is assigned only to a call that passes
  // both. A rejected call thus reserves no id, and its rejection carries the id that came with it.
  if (allowedToolNames_ && !allowedToolNames_->contains(call.function.name)) {
    recordRejection(RejectedToolCall::Reason::undeclaredTool, call.function.name, call.id, rawText);
    return false;
  }
  auto [checked, violation] = checkToolCall(call, tools_, validationPolicy_);
  if (violation) {
    recordRejection(RejectedToolCall::Reason::invalidArguments, checked.function.name, checked.id,
                    rawText, std::move(violation));
    return false;
  }
  call = std::move(checked);
  assignUniqueCallID(call);
  // The queue gets a copy, because the next line moves the call away.
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output::toolCall(call));
  toolCalls.push_back(std::move(call));
  return true;
}

std::vector<bool> ToolCallProcessor::acceptToolCalls(std::vector<ToolCall> calls,
                                                     std::string_view rawText) {
  std::vector<bool> accepted;
  accepted.reserve(calls.size());
  for (auto& call : calls) accepted.push_back(acceptToolCall(std::move(call), rawText));
  return accepted;
}

// A call keeps its id unless that is missing, empty or already used: of two calls with the id "a",
// the first keeps it and the second gets a fresh one.
void ToolCallProcessor::assignUniqueCallID(ToolCall& call) {
  if (call.id && !call.id->empty() && !emittedToolCallIDs_.contains(*call.id)) {
    emittedToolCallIDs_.insert(*call.id);
    return;
  }
  while (true) {
    auto id = format_ == ToolCallFormat::mistral ? randomMistralToolCallID() : randomToolCallID();
    // insert reports false for an id that is already taken, and the loop then draws another.
    if (emittedToolCallIDs_.insert(id).second) {
      call.id = id;
      return;
    }
  }
}

bool ToolCallProcessor::rejectIfToolIntent(std::string_view text) {
  const auto intent = analysis_.toolIntent(text);
  if (!intent) return false;
  recordRejection(intent->reason, intent->toolName, intent->callID, text);
  return true;
}

// Unlike rejectIfToolIntent, an explicit marker is enough for a rejection even without
// recognisable intent; the reason then comes from failureReason. False leaves it to the caller to
// emit the text.
bool ToolCallProcessor::rejectOrKeepAsText(std::string_view text, bool explicitInlineMarker) {
  const auto intent = analysis_.toolIntent(text);
  if (!explicitInlineMarker && !intent) return false;
  if (intent) {
    recordRejection(intent->reason, intent->toolName, intent->callID, text);
  } else {
    recordRejection(analysis_.failureReason(text), std::nullopt, std::nullopt, text);
  }
  return true;
}

void ToolCallProcessor::recordRejection(RejectedToolCall::Reason reason,
                                        std::optional<std::string> toolName,
                                        std::optional<std::string> callID, std::string_view rawText,
                                        std::optional<std::string> detail) {
  if (!detail) detail = std::string(defaultDetail(reason));
  auto rejection = RejectedToolCall::make(reason, format_, std::move(toolName), std::move(callID),
                                          rawText, std::move(detail));
  // A running total, which draining or clearing the list does not lower.
  ++rejectedToolCallCount_;
  if (orderedOutputEnabled_) orderedOutputQueue_.push_back(Output::rejectedToolCall(rejection));
  rejectedToolCalls_.push_back(std::move(rejection));
}

std::vector<ToolCallRecoveryEvent> ToolCallProcessor::takeScannerEvents() {
  if (!recoveryScanner_) return {};
  return takeKeepingStorage(recoveryScanner_->events);
}

void ToolCallProcessor::recordRecoveryEvents(std::vector<ToolCallRecoveryEvent> events,
                                             const std::vector<bool>& accepted) {
  // Pairs by position and stops at the shorter list. Events of calls that failed their checks are
  // dropped, so the count covers accepted recoveries only.
  for (std::size_t i = 0; i < events.size() && i < accepted.size(); ++i) {
    if (!accepted[i]) continue;
    recoveryEvents_.push_back(std::move(events[i]));
    ++recoveredToolCallCount_;
  }
}

}  // namespace VantrelCommon
