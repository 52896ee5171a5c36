/*
 * Splits streamed model output into plain text, protected text, recovered tool calls and rejected
 * calls. Each chunk passed to process joins the held buffer, and scan then hands that buffer to
 * the handler for the current context until a handler asks for more input. In the response context
 * the earliest signal decides what happens next: text before it is released, then the signal
 * either opens another context or is handled on the spot. Handlers consume bytes through take,
 * which also remembers the last character consumed so that later checks can look behind the
 * buffer. Call finish once the stream ends, because it settles whatever is still held and resets
 * the stream state.
 */
#include "VantrelCommon/tools/recovery/TextToolCallRecoveryScanner.h"

#include <algorithm>
#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/ToolCallFrame.h"
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view kFrameEndTag = "</tool_call>";
constexpr std::string_view kArgumentsMarker = "[ARGS]";
constexpr std::string_view kMistralMarker = "[TOOL_CALLS]";

// These are all ASCII, so none of them can match inside a multi-byte UTF-8 character. The fixed
// markers added in make each start with one of them, and a declared call contains "[", so a chunk
// without a hit can skip the full scan.
bool hasTriggerByte(std::string_view text) {
  return text.find_first_of("<[{~\"`") != std::string_view::npos;
}

// The last character of a text, found from its last bytes.
std::string lastCharacterOf(std::string_view text) {
  // An empty text has no pair of boundaries, so the index arithmetic below would run out of range.
  if (text.empty()) return {};
  // Splitting only the last 128 bytes keeps the cost constant for long texts. The start then moves
  // back over continuation bytes so the window doesn't open in the middle of a code point.
  std::size_t from = text.size() > 128 ? text.size() - 128 : 0;
  while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  // The boundaries include both ends of the text, so the second to last is where the final
  // character starts: "ab" gives 0, 1, 2 and the result is "b".
  const auto bounds = unicode::graphemeBoundaries(text.substr(from));
  return std::string(text.substr(from + bounds[bounds.size() - 2]));
}

// The number of characters at the end of a text that are all `character`.
std::size_t trailingRun(const Characters& text, std::string_view character) {
  std::size_t n = 0;
  while (n < text.size() && sameCharacter(text[text.size() - 1 - n], character)) ++n;
  return n;
}

// Returns a count, not an index, so callers add `from` themselves to get the position after the
// run.
std::size_t leadingRun(const Characters& text, std::string_view character, std::size_t from = 0) {
  std::size_t i = from;
  while (i < text.size() && sameCharacter(text[i], character)) ++i;
  return i - from;
}

// Characters that may continue a tool name. One of these directly before a match means the name is
// only the tail of a longer word, as with "search" in "my_search[ARGS]".
bool isNameBoundaryCharacter(std::string_view character) {
  return unicode::isLetterCharacter(character) || unicode::isNumberCharacter(character) ||
         character == "_" || character == "." || character == "-";
}

}  // namespace

// MARK: - Construction

std::optional<TextToolCallRecoveryScanner> TextToolCallRecoveryScanner::make(
    ToolCallFormat primaryFormat, ToolCallRecoveryPolicy policy,
    const std::optional<ToolDefinitions>& tools,
    const std::optional<std::set<std::string, std::less<>>>& allowedToolNames,
    std::size_t maximumBufferedByteCount) {
  // Without definitions or with an empty set of allowed names there is nothing to recover, so no
  // scanner exists. The other methods can rely on both being set.
  if (!tools || !allowedToolNames || allowedToolNames->empty()) return std::nullopt;
  TextToolCallRecoveryScanner scanner;
  const auto parser = createParser(primaryFormat);
  scanner.supportsBareJSON_ = parser->supportsBareJSON();
  scanner.primaryFormat_ = primaryFormat;
  scanner.policy_ = policy;
  scanner.tools_ = *tools;
  scanner.allowedToolNames_ = *allowedToolNames;
  scanner.maximumBufferedByteCount_ = maximumBufferedByteCount;
  scanner.gemmaScanner_ = StructuredTextScanner{{"\""}, "<|\"|>"};

  // Longer names must be tried first, because earliestDeclaredArgs stops at the first name that
  // fits. With "search" ahead of "web_search", the text "web_search[ARGS]" would match "search",
  // see "_" before it and give up on a valid call.
  std::vector<std::pair<std::size_t, std::string>> byLength;
  for (const auto& name : *allowedToolNames)
    byLength.emplace_back(unicode::graphemeCount(name), name);
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [length, name] : byLength) scanner.allowedToolNamesByLength_.push_back(name);

  auto& signals = scanner.signals_;
  // Order of insertion is priority: when two signals start at the same character, earliestSignal
  // keeps the one added first.
  const auto add = [&](std::string text, Kind kind) {
    if (text.empty()) return;
    signals.push_back({std::move(text), std::move(kind)});
  };
  const auto inTable = [&](std::string_view text) {
    return std::any_of(signals.begin(), signals.end(),
                       [&](const Signal& signal) { return signal.text == text; });
  };
  // A format with an end tag is framed by it. One that has only a start tag keeps everything after
  // it until finish.
  if (const auto start = parser->startTag(); start && !start->empty()) {
    scanner.nativeStartTag_ = *start;
    const auto end = parser->endTag();
    if (end && !end->empty()) {
      add(*start, Kind{Kind::Tag::nativeFrame, *end});
    } else {
      add(*start, Kind{Kind::Tag::nativeUntilEOS, {}});
    }
  }
  if (primaryFormat == ToolCallFormat::llama3) {
    add("<|python_tag|>", Kind{Kind::Tag::nativeInlineJSON, {}});
  }
  if (policy != ToolCallRecoveryPolicy::disabled) {
    // A marker that is already in the table keeps its first meaning, so the primary format's own
    // start tag isn't also treated as a foreign dialect.
    for (const auto& [marker, kind] : explicitDialects()) {
      if (!inTable(marker)) add(std::string(marker), Kind{Kind::Tag::explicitCall, {}, kind});
    }
  }
  add("<thinking>", Kind{Kind::Tag::reasoning, "</thinking>"});
  add("<think>", Kind{Kind::Tag::reasoning, "</think>"});
  add("[THINK]", Kind{Kind::Tag::reasoning, "[/THINK]"});
  // These single characters have to follow the longer markers. "[THINK]" and "[" both match at the
  // same place, and the earlier entry must win or reasoning would be read as a JSON array.
  for (const auto* text : {"{", "[", "\""}) add(text, Kind{Kind::Tag::opaqueJSONValue, {}});
  add("`", Kind{Kind::Tag::codeBacktick, {}});
  add("~", Kind{Kind::Tag::codeTilde, {}});

  const auto addPrefixes = [&](std::string_view text) {
    const auto bounds = unicode::graphemeBoundaries(text);
    // Stores proper prefixes only, counted in characters. "<think>" has 7 characters and gives
    // prefixes of 1 to 6, while a one-character signal gives none because it is complete on
    // arrival.
    for (std::size_t n = 1; n + 1 < bounds.size(); ++n) {
      const auto prefix = text.substr(0, bounds[n]);
      scanner.potentialSignalPrefixes_.insert(std::string(prefix));
      scanner.maximumPotentialSignalPrefixLength_ =
          std::max(scanner.maximumPotentialSignalPrefixLength_, n);
      // The set of final characters lets potentialSignalSuffixLength dismiss most texts with one
      // lookup.
      scanner.potentialPrefixEndCharacters_.insert(
          std::string(text.substr(bounds[n - 1], bounds[n] - bounds[n - 1])));
    }
  };
  for (const auto& signal : signals) addPrefixes(signal.text);
  if (policy == ToolCallRecoveryPolicy::permissive) {
    // A declared call starts with the bare tool name, so its prefixes must be held back too.
    // Otherwise "search" could be released before "[ARGS]" arrives in the next chunk.
    for (const auto& name : *allowedToolNames) addPrefixes(name + std::string(kArgumentsMarker));
  }
  return scanner;
}

// MARK: - Releasing text

void TextToolCallRecoveryScanner::noteReleased(std::string_view text) {
  // An empty release must leave the earlier character in place, since it is still the one just
  // before the buffer.
  if (!text.empty()) previousSourceCharacter_ = lastCharacterOf(text);
}

// Moves start_ forward instead of erasing, so the character split in heldCharacters_ and the
// signal positions found in it stay usable during one scan.
std::string TextToolCallRecoveryScanner::take(std::size_t byteCount) {
  std::string taken(buffer().substr(0, byteCount));
  start_ += taken.size();
  noteReleased(taken);
  return taken;
}

void TextToolCallRecoveryScanner::replaceHeld(std::string text) {
  held_ = std::move(text);
  start_ = 0;
  heldCharacters_.reset();
}

void TextToolCallRecoveryScanner::append(std::string_view chunk) {
  // The consumed prefix is dropped before the chunk is added. The cached split is then invalid,
  // both because offsets moved and because the chunk may extend the last held character.
  held_.erase(0, std::exchange(start_, 0));
  held_ += chunk;
  heldCharacters_.reset();
}

Characters TextToolCallRecoveryScanner::bufferCharacters() {
  if (heldCharacters_) {
    // Reuses the cached split as long as start_ maps to a character in it, and splits the
    // remaining text again otherwise.
    if (const auto first = heldCharacters_->indexAt(start_)) return heldCharacters_->suffix(*first);
  }
  if (start_ > 0) held_.erase(0, std::exchange(start_, 0));
  heldCharacters_.emplace(held_);
  // Signal positions are indexes into heldCharacters_, so they must be cleared whenever it is
  // rebuilt.
  nextSignalAt_.assign(signals_.size(), std::nullopt);
  signalSearched_.assign(signals_.size(), false);
  return heldCharacters_->suffix(0);
}

void TextToolCallRecoveryScanner::release(std::vector<Output>& outputs, Output::Kind kind,
                                          std::size_t byteCount) {
  // Handlers often compute a length of zero. Returning here keeps empty outputs out of the result.
  if (byteCount == 0) return;
  auto text = take(byteCount);
  outputs.push_back(kind == Output::Kind::text ? Output::plain(std::move(text))
                                               : Output::protectedText(std::move(text)));
}

void TextToolCallRecoveryScanner::releaseAll(std::vector<Output>& outputs, Output::Kind kind) {
  release(outputs, kind, buffer().size());
}

// MARK: - Hold-back

std::size_t TextToolCallRecoveryScanner::potentialSignalSuffixLength(const Characters& text) const {
  if (text.empty() || !potentialPrefixEndCharacters_.contains(text[text.size() - 1])) return 0;
  // Tries the longest suffix first so the whole start of a possible signal is kept: a text ending
  // in "a <thi" gives 4, for "<thi".
  for (std::size_t n = std::min(maximumPotentialSignalPrefixLength_, text.size()); n > 0; --n) {
    const auto from = text.offset(text.size() - n);
    if (potentialSignalPrefixes_.contains(text.text().substr(from))) return n;
  }
  return 0;
}

std::size_t TextToolCallRecoveryScanner::holdBackLength(const Characters& text) const {
  // A run of backticks or tildes at the end may grow with the next chunk, and its length decides
  // between fence, span and plain text, so it is held as well.
  return std::max(
      {potentialSignalSuffixLength(text), trailingRun(text, "`"), trailingRun(text, "~")});
}

// A true result means the chunk can be emitted unchanged. It has then already been recorded as
// released, so it must not be passed to process as well.
bool TextToolCallRecoveryScanner::canPassThrough(std::string_view chunk) {
  if (!buffer().empty() || context_.tag != Context::Tag::response || hasTriggerByte(chunk)) {
    return false;
  }
  if (potentialSignalSuffixLength(Characters(chunk)) != 0) return false;
  noteReleased(chunk);
  return true;
}

// Allows up to three spaces of indentation; a fourth makes the answer false.
bool TextToolCallRecoveryScanner::isLineStart(const Characters& buffer, std::size_t i) const {
  std::size_t spaces = 0;
  while (i > 0 && buffer[i - 1] == " ") {
    --i;
    if (++spaces > 3) return false;
  }
  if (i > 0) return unicode::isNewlineCharacter(buffer[i - 1]);
  // Index 0 is reached, so the answer depends on text that is already gone. A released space is
  // accepted because the line before it can no longer be inspected.
  return !previousSourceCharacter_ || *previousSourceCharacter_ == " " ||
         unicode::isNewlineCharacter(*previousSourceCharacter_);
}

// MARK: - Signals

std::optional<TextToolCallRecoveryScanner::FoundSignal>
TextToolCallRecoveryScanner::earliestSignal() {
  // This call has to come first, since it fills heldCharacters_ and resizes the two position
  // tables used below.
  const auto text = bufferCharacters();
  const auto& held = *heldCharacters_;
  const auto from = *held.indexAt(start_);
  std::optional<FoundSignal> earliest;
  for (std::size_t k = 0; k < signals_.size(); ++k) {
    const auto& signal = signals_[k];
    const Characters pattern(signal.text);
    auto& at = nextSignalAt_[k];
    // Searches again only when the remembered match lies before the current start. A signal that
    // was searched and not found stays absent until the split is rebuilt, which avoids rescanning
    // the buffer after each release.
    if (!signalSearched_[k] || (at && *at < from)) {
      at = held.find(pattern, from);
      signalSearched_[k] = true;
    }
    // The strict comparison leaves ties with the signal added first. Stored positions count from
    // the start of held_, so `from` is subtracted to make them relative to the unread buffer.
    if (at && (!earliest || *at - from < earliest->index)) {
      earliest = FoundSignal{*at - from, pattern.size(), signal.kind};
    }
  }
  if (policy_ == ToolCallRecoveryPolicy::permissive) {
    if (auto declared = earliestDeclaredArgs(text);
        declared && (!earliest || declared->index < earliest->index)) {
      earliest = std::move(declared);
    }
  }
  return earliest;
}

std::optional<TextToolCallRecoveryScanner::FoundSignal>
TextToolCallRecoveryScanner::earliestDeclaredArgs(const Characters& text) const {
  const Characters marker(kArgumentsMarker);
  const Characters mistral(kMistralMarker);
  // Works backwards from each "[ARGS]": the name must end exactly where the marker begins.
  for (auto at = text.find(marker); at; at = text.find(marker, *at + 1)) {
    for (const auto& name : allowedToolNamesByLength_) {
      const Characters pattern(name);
      if (pattern.empty() || pattern.size() > *at ||
          !text.matchesAt(*at - pattern.size(), pattern)) {
        continue;
      }
      const auto start = *at - pattern.size();
      // A name directly after "[TOOL_CALLS]" is not reported as a declared call.
      const bool afterMistralMarker =
          start >= mistral.size() && text.matchesAt(start - mistral.size(), mistral);
      // When the name opens the buffer, the character before it has been released already and is
      // taken from previousSourceCharacter_.
      const bool insideWord = start > 0 ? isNameBoundaryCharacter(text[start - 1])
                                        : previousSourceCharacter_ &&
                                              isNameBoundaryCharacter(*previousSourceCharacter_);
      if (!afterMistralMarker && !insideWord) {
        return FoundSignal{start, pattern.size(), Kind{Kind::Tag::declaredArgs, name}};
      }
      // The longest fitting name settles this marker even when it is refused. Shorter names would
      // only match its tail, so the search moves on to the next marker.
      break;
    }
  }
  return std::nullopt;
}

// MARK: - Processing

std::vector<TextToolCallRecoveryScanner::Output> TextToolCallRecoveryScanner::process(
    std::string_view chunk) {
  std::vector<Output> outputs;
  if (!pendingCandidate_) {
    // Fast path for ordinary text: with nothing held and no trigger byte, only a possible signal
    // start at the end of the chunk is kept and scan is not run.
    if (buffer().empty() && context_.tag == Context::Tag::response && !hasTriggerByte(chunk)) {
      const Characters characters(chunk);
      const auto held = holdBackLength(characters);
      const auto cut = characters.offset(characters.size() - held);
      if (cut > 0) {
        noteReleased(chunk.substr(0, cut));
        outputs.push_back(Output::plain(std::string(chunk.substr(0, cut))));
      }
      replaceHeld(std::string(chunk.substr(cut)));
      return outputs;
    }
    append(chunk);
  } else {
    append(chunk);
    // A waiting candidate can't be completed by a chunk that lacks its closing character, so the
    // rescan is skipped. Declared and mistral calls wait for "}", the others for ">". Exceeding
    // the size bound forces a scan in either case.
    const bool declared = pendingCandidate_->isDeclaredArgs;
    const bool closesAtBrace = declared || pendingCandidate_->explicitKind == ExplicitKind::mistral;
    if (!exceedsBound(buffer()) && !containsText(chunk, closesAtBrace ? "}" : ">")) return outputs;
    pendingCandidate_.reset();
  }
  scan(outputs);
  return outputs;
}

void TextToolCallRecoveryScanner::scan(std::vector<Output>& outputs) {
  // A handler returns true after it has consumed text or changed the context, and false to wait
  // for more input. Returning true without doing either would loop forever.
  while (!buffer().empty()) {
    bool goOn = false;
    switch (context_.tag) {
      case Context::Tag::response:
        goOn = scanResponse(outputs);
        break;
      case Context::Tag::reasoning:
        goOn = scanReasoning(outputs);
        break;
      case Context::Tag::codeFence:
        goOn = scanCodeFence(outputs);
        break;
      case Context::Tag::codeSpan:
        goOn = scanCodeSpan(outputs);
        break;
      case Context::Tag::nativeFrame:
        goOn = scanNativeFrame(outputs);
        break;
      case Context::Tag::jsonValue:
        goOn = scanJSONValue(outputs);
        break;
      case Context::Tag::nativeUntilEOS:
        // Nothing is emitted in this context until finish, so the size bound is the only thing
        // that ends it early.
        if (exceedsBound(buffer())) {
          quarantineOversizedCall(outputs, std::nullopt, nativeStartTag_, std::nullopt);
          goOn = true;
        }
        break;
      case Context::Tag::opaqueUntilEOS:
        // No transition leads out of this context during scanning; only finish restores the normal
        // one.
        releaseAll(outputs, Output::Kind::protectedText);
        break;
      case Context::Tag::quarantine:
        goOn = scanQuarantine();
        break;
    }
    if (!goOn) return;
  }
}

void TextToolCallRecoveryScanner::quarantineOversizedCall(
    std::vector<Output>& outputs, std::optional<std::string> toolName,
    const std::optional<std::string>& startTag, const std::optional<std::string>& endTag) {
  // If the end of the call is already in the buffer, only the text up to it is rejected and normal
  // scanning resumes there. Otherwise the whole buffer is rejected and the quarantine context
  // swallows the rest of the call.
  const auto end = oversizedCall_.begin(buffer(), startTag, endTag);
  outputs.push_back(Output::rejected(take(end.value_or(buffer().size())),
                                     RejectedToolCall::Reason::resourceLimitExceeded,
                                     std::move(toolName)));
  context_ = end ? Context{} : Context{Context::Tag::quarantine, {}, 0};
}

// Text consumed here produces no output, as the rejection was reported when quarantine began. It
// still passes through take, so later look-behind checks see the right character.
bool TextToolCallRecoveryScanner::scanQuarantine() {
  // The buffer holds only text that arrived since the last scan.
  const auto end = oversizedCall_.feed(buffer());
  (void)take(end.value_or(buffer().size()));
  if (!end) return false;
  context_ = Context{};
  return true;
}

bool TextToolCallRecoveryScanner::scanResponse(std::vector<Output>& outputs) {
  const auto buffer = bufferCharacters();
  const auto held = holdBackLength(buffer);
  const auto signal = earliestSignal();
  // A signal inside the held tail isn't final yet. For "abc ``" the tail is 2 of 6 characters and
  // the signal is at 4, so "abc " goes out and the backticks wait for the next chunk.
  if (held > 0 && (!signal || signal->index >= buffer.size() - held)) {
    release(outputs, Output::Kind::text, buffer.offset(buffer.size() - held));
    return false;
  }
  if (!signal) {
    release(outputs, Output::Kind::text, buffer.offset(buffer.size() - held));
    return false;
  }
  // Text before the signal goes out first, and the next pass finds the same signal at index 0. The
  // cases below depend on that position.
  if (signal->index > 0) {
    release(outputs, Output::Kind::text, buffer.offset(signal->index));
    return true;
  }
  const auto& kind = signal->kind;
  switch (kind.tag) {
    case Kind::Tag::reasoning: {
      release(outputs, Output::Kind::protectedText, buffer.offset(signal->length));
      context_ = Context{Context::Tag::reasoning, kind.text, 0};
      return true;
    }
    case Kind::Tag::nativeFrame:
      // The start tag stays in the buffer so that the frame is later emitted or rejected as one
      // piece.
      context_ = Context{Context::Tag::nativeFrame, kind.text, 0};
      frameEndArrival_ = MarkerArrival(kind.text);
      return true;
    case Kind::Tag::nativeUntilEOS:
      context_ = Context{Context::Tag::nativeUntilEOS, {}, 0};
      return true;
    case Kind::Tag::explicitCall:
      return scanExplicit(kind.explicitKind, outputs);
    case Kind::Tag::declaredArgs:
      return scanDeclaredArgs(kind.text, outputs);
    case Kind::Tag::nativeInlineJSON:
      return scanInlineJSON(outputs);
    case Kind::Tag::opaqueJSONValue:
      if (buffer[0] == "\"" && previousSourceCharacter_ &&
          (unicode::isLetterCharacter(*previousSourceCharacter_) ||
           unicode::isNumberCharacter(*previousSourceCharacter_))) {
        // A quote that ends a word is no JSON string.
        release(outputs, Output::Kind::text, buffer.offset(1));
        return true;
      }
      // scanJSONValue calls this scanner repeatedly on the growing buffer, so each new value needs
      // a fresh one.
      jsonPrefixScanner_ = JSONPrefixScanner{};
      context_ = Context{Context::Tag::jsonValue, {}, 0};
      return true;
    case Kind::Tag::codeBacktick:
      return scanCodeRun(buffer, "`", outputs);
    case Kind::Tag::codeTilde:
      return scanCodeRun(buffer, "~", outputs);
  }
  return false;
}

bool TextToolCallRecoveryScanner::scanCodeRun(const Characters& buffer, std::string_view character,
                                              std::vector<Output>& outputs) {
  const auto run = leadingRun(buffer, character);
  if (run == buffer.size()) return false;
  // Three or more at a line start open a fence. Other backticks open a span that a run of the same
  // length closes, and other tildes, such as "~~", are plain text.
  const bool fence = run >= 3 && isLineStart(buffer, 0);
  const auto bytes = buffer.offset(run);
  if (fence) {
    release(outputs, Output::Kind::protectedText, bytes);
    context_ = Context{Context::Tag::codeFence, std::string(character), run};
  } else if (character == "`") {
    release(outputs, Output::Kind::protectedText, bytes);
    context_ = Context{Context::Tag::codeSpan, {}, run};
  } else {
    release(outputs, Output::Kind::text, bytes);
  }
  return true;
}

bool TextToolCallRecoveryScanner::scanExplicit(ExplicitKind kind, std::vector<Output>& outputs) {
  const auto end = explicitCandidateEnd(kind, buffer());
  if (end.kind == CandidateEnd::Kind::needsMore) {
    if (exceedsBound(buffer())) {
      const auto [startTag, endTag] = explicitCallTags(kind);
      quarantineOversizedCall(outputs, rejectionToolName(buffer(), kind), startTag, endTag);
      return true;
    }
    // Remembering the candidate lets process skip chunks that can't complete it.
    pendingCandidate_ = PendingCandidate{false, kind, {}};
    return false;
  }
  auto candidate = take(end.end);
  const auto rejectedName = [&] { return rejectionToolName(candidate, kind); };
  if (end.kind == CandidateEnd::Kind::complete) {
    if (exceedsBound(candidate)) {
      outputs.push_back(Output::rejected(candidate, RejectedToolCall::Reason::resourceLimitExceeded,
                                         rejectedName()));
      return true;
    }
    if (auto call = parseExplicitCandidate(candidate, kind, false)) {
      // The event must be recorded before the call is moved into the output on the next line.
      appendEvent(*call, dialect(kind), ToolCallRecoveryEvent::Repair::alternateDialect, false);
      outputs.push_back(Output::toolCall(std::move(*call), std::move(candidate)));
      return true;
    }
  }
  // The name is read before the candidate is moved away. A readable name outside the allowed set
  // gives undeclaredTool, while a missing or allowed name means the syntax was at fault.
  auto name = rejectedName();
  const auto reason = name && !isAllowed(*name) ? RejectedToolCall::Reason::undeclaredTool
                                                : RejectedToolCall::Reason::malformedSyntax;
  outputs.push_back(Output::rejected(std::move(candidate), reason, std::move(name)));
  return true;
}

bool TextToolCallRecoveryScanner::scanDeclaredArgs(const std::string& name,
                                                   std::vector<Output>& outputs) {
  const auto brace = findText(buffer(), "{");
  const auto object =
      brace ? jsonScanner_.leadingObject(std::string_view(buffer()).substr(*brace)) : std::nullopt;
  if (!object) {
    if (exceedsBound(buffer())) {
      // Too much text without a complete object is not reported as a rejected call. It becomes
      // protected text, and so does everything after it until finish.
      releaseAll(outputs, Output::Kind::protectedText);
      context_ = Context{Context::Tag::opaqueUntilEOS, {}, 0};
      return true;
    }
    pendingCandidate_ = PendingCandidate{true, ExplicitKind::mistral, name};
    return false;
  }
  // The object is a view into the buffer, so its end must be worked out before take. For
  // "search[ARGS]{}" the brace is at 12 and the object has 2 bytes, giving 14.
  const auto end =
      static_cast<std::size_t>(object->object.data() + object->object.size() - buffer().data());
  auto candidate = take(end);
  if (exceedsBound(candidate)) {
    outputs.push_back(Output::protectedText(std::move(candidate)));
  } else if (auto call = parseDeclaredArgsCandidate(candidate, name)) {
    appendEvent(*call, ToolCallRecoveryEvent::Dialect::declaredArgs,
                ToolCallRecoveryEvent::Repair::alternateDialect, false);
    outputs.push_back(Output::toolCall(std::move(*call), std::move(candidate)));
  } else {
    // Unlike scanExplicit, a candidate that doesn't parse returns to plain text, since a tool name
    // followed by the marker may be ordinary prose.
    outputs.push_back(Output::plain(std::move(candidate)));
  }
  return true;
}

bool TextToolCallRecoveryScanner::scanInlineJSON(std::vector<Output>& outputs) {
  const auto brace = findText(buffer(), "{");
  const auto object =
      brace ? jsonScanner_.leadingObject(std::string_view(buffer()).substr(*brace)) : std::nullopt;
  // The context stays on response while waiting, so the next scan finds the tag at the start of
  // the buffer again.
  if (!object) {
    if (!exceedsBound(buffer())) return false;
    quarantineOversizedCall(outputs, std::nullopt, std::nullopt, std::nullopt);
    return true;
  }
  const auto end =
      static_cast<std::size_t>(object->object.data() + object->object.size() - buffer().data());
  auto text = take(end);
  if (exceedsBound(text)) {
    outputs.push_back(Output::rejected(
        std::move(text), RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt));
  } else {
    // No call is parsed here; the tag and its object go out together as plain text.
    outputs.push_back(Output::plain(std::move(text)));
  }
  return true;
}

bool TextToolCallRecoveryScanner::scanReasoning(std::vector<Output>& outputs) {
  const auto& marker = context_.text;
  const auto buffer = bufferCharacters();
  const Characters pattern(marker);
  if (const auto at = buffer.find(pattern)) {
    release(outputs, Output::Kind::protectedText, buffer.offset(*at + pattern.size()));
    // `marker` refers to context_.text, so it must not be read after this assignment.
    context_ = Context{};
    return true;
  }
  // Keep back the longest end of the buffer that begins the closing marker.
  std::size_t keep = 0;
  // A full match was ruled out above, so at most all but one of the marker's characters can be
  // pending. With "</think>" and the buffer "so </th", 4 characters are kept and "so " is
  // released.
  for (std::size_t k = std::min(pattern.size() - 1, buffer.size()); k > 0; --k) {
    bool same = true;
    for (std::size_t i = 0; i < k && same; ++i) {
      same = sameCharacter(buffer[buffer.size() - k + i], pattern[i]);
    }
    if (same) {
      keep = k;
      break;
    }
  }
  release(outputs, Output::Kind::protectedText, buffer.offset(buffer.size() - keep));
  return false;
}

bool TextToolCallRecoveryScanner::scanCodeFence(std::vector<Output>& outputs) {
  const auto buffer = bufferCharacters();
  const auto& fence = context_.text;
  const auto n = context_.length;
  // Line by line: at most 3 spaces, then a run of at least n fence characters that does not
  // reach the end of the buffer.
  std::optional<std::size_t> lastLine;
  for (std::size_t line = 0; line <= buffer.size();) {
    // Only the first line needs the check, because each later one starts right after a newline.
    const bool atLineStart = line > 0 || isLineStart(buffer, 0);
    std::size_t i = line;
    while (i < buffer.size() && i - line < 3 && buffer[i] == " ") ++i;
    const auto run = leadingRun(buffer, fence, i);
    if (atLineStart && run >= n && i + run < buffer.size()) {
      release(outputs, Output::Kind::protectedText, buffer.offset(i + run));
      context_ = Context{};
      return true;
    }
    if (atLineStart) lastLine = line;
    std::size_t next = line;
    while (next < buffer.size() && !unicode::isNewlineCharacter(buffer[next])) ++next;
    if (next >= buffer.size()) break;
    line = next + 1;
  }
  std::size_t keepFrom = buffer.size();
  if (lastLine) {
    std::size_t i = *lastLine;
    while (i < buffer.size() && i - *lastLine < 3 && buffer[i] == " ") ++i;
    // The last line is kept only while it could still become a closing fence. For "code\n``" with
    // n = 3, the line starts at 5 and its run reaches the end at 7, so "code\n" is released and
    // the backticks stay.
    if (i + leadingRun(buffer, fence, i) == buffer.size()) keepFrom = *lastLine;
  }
  release(outputs, Output::Kind::protectedText, buffer.offset(keepFrom));
  return false;
}

bool TextToolCallRecoveryScanner::scanCodeSpan(std::vector<Output>& outputs) {
  const auto buffer = bufferCharacters();
  const auto n = context_.length;
  for (std::size_t i = 0; i < buffer.size();) {
    const auto run = leadingRun(buffer, "`", i);
    if (run == 0) {
      ++i;
      continue;
    }
    // The run must have exactly n backticks and be followed by another character, or it might
    // still grow. With n = 1, "a``b`c" skips the pair and closes at the single one.
    if (run == n && i + run < buffer.size()) {
      release(outputs, Output::Kind::protectedText, buffer.offset(i + run));
      context_ = Context{};
      return true;
    }
    i += run;
  }
  release(outputs, Output::Kind::protectedText,
          buffer.offset(buffer.size() - trailingRun(buffer, "`")));
  return false;
}

bool TextToolCallRecoveryScanner::scanNativeFrame(std::vector<Output>& outputs) {
  std::optional<std::size_t> end;
  // The frame can only end at an end tag that has just arrived.
  if (frameEndArrival_.arrived(buffer())) {
    // This tag's frames are ended by endOfToolCallFrame rather than at its first occurrence; other
    // end tags use a plain search.
    if (context_.text == kFrameEndTag) {
      end = endOfToolCallFrame(buffer());
    } else if (const auto at = findText(buffer(), context_.text)) {
      end = *at + context_.text.size();
    }
  }
  if (!end) {
    if (!exceedsBound(buffer())) return false;
    quarantineOversizedCall(outputs, std::nullopt, nativeStartTag_, context_.text);
    return true;
  }
  auto frame = take(*end);
  if (exceedsBound(frame)) {
    outputs.push_back(Output::rejected(
        std::move(frame), RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt));
  } else {
    // A frame within the bound is passed on as plain text with its tags, without being parsed
    // here.
    outputs.push_back(Output::plain(std::move(frame)));
  }
  context_ = Context{};
  return true;
}

bool TextToolCallRecoveryScanner::scanJSONValue(std::vector<Output>& outputs) {
  using Result = JSONPrefixScanner::ScanResult::Kind;
  const auto result = jsonPrefixScanner_.scan(buffer());
  switch (result.kind) {
    case Result::complete: {
      // Must be asked before take, which removes the value from the buffer.
      const bool bareCall = isBareCall(buffer());
      auto value = take(result.byteCount);
      if (bareCall && exceedsBound(value)) {
        outputs.push_back(Output::rejected(
            std::move(value), RejectedToolCall::Reason::resourceLimitExceeded, std::nullopt));
      } else {
        // Only an object goes out as plain text, and only when the primary format accepts bare
        // JSON. Arrays, strings and oversized values become protected text.
        const bool plain = !exceedsBound(value) && supportsBareJSON_ && value.starts_with('{');
        outputs.push_back(plain ? Output::plain(std::move(value))
                                : Output::protectedText(std::move(value)));
      }
      context_ = Context{};
      return true;
    }
    case Result::invalid:
      // Releases just the opening character, so a signal later in the same text is still found
      // when scanning resumes behind it.
      release(outputs, Output::Kind::text, firstCharacter(buffer()).size());
      context_ = Context{};
      return true;
    case Result::needsMore:
      if (!exceedsBound(buffer())) return false;
      if (isBareCall(buffer())) {
        quarantineOversizedCall(outputs, std::nullopt, std::nullopt, std::nullopt);
        return true;
      }
      // An oversized value that isn't a bare call is handled like one nested too deeply:
      // everything up to finish becomes protected text.
      [[fallthrough]];
    case Result::tooDeep:
      releaseAll(outputs, Output::Kind::protectedText);
      context_ = Context{Context::Tag::opaqueUntilEOS, {}, 0};
      return true;
  }
  return false;
}

// MARK: - End of generation

std::vector<TextToolCallRecoveryScanner::Output> TextToolCallRecoveryScanner::finish() {
  // An empty chunk lets normal scanning settle what it can. A waiting candidate within the bound
  // is not rescanned, so it is still in the buffer for the steps below.
  auto outputs = process({});
  if (!buffer().empty()) {
    const auto signal = context_.tag == Context::Tag::response ? earliestSignal() : std::nullopt;
    if (signal && signal->index == 0 && signal->kind.tag == Kind::Tag::explicitCall) {
      const auto kind = signal->kind.explicitKind;
      const bool permissive = policy_ == ToolCallRecoveryPolicy::permissive;
      // Under the permissive policy a call that lost its outer close can still be recovered, and
      // the event records it as such.
      if (auto call = parseExplicitCandidate(buffer(), kind, permissive)) {
        appendEvent(*call, dialect(kind),
                    permissive ? ToolCallRecoveryEvent::Repair::missingOuterClose
                               : ToolCallRecoveryEvent::Repair::alternateDialect,
                    true);
        outputs.push_back(Output::toolCall(std::move(*call), take(buffer().size())));
      } else {
        // The name is read from the buffer, so this has to precede take.
        auto name = rejectionToolName(buffer(), kind);
        outputs.push_back(Output::rejected(
            take(buffer().size()), RejectedToolCall::Reason::incompleteOutput, std::move(name)));
      }
    } else if (signal && signal->index == 0 && signal->kind.tag == Kind::Tag::declaredArgs) {
      const auto& name = signal->kind.text;
      auto call = parseDeclaredArgsCandidate(buffer(), name);
      if (call) {
        appendEvent(*call, ToolCallRecoveryEvent::Dialect::declaredArgs,
                    ToolCallRecoveryEvent::Repair::alternateDialect, true);
        outputs.push_back(Output::toolCall(std::move(*call), take(buffer().size())));
      } else {
        releaseAll(outputs, Output::Kind::text);
      }
    } else {
      using Tag = Context::Tag;
      // Unfinished native calls go out as plain text like ordinary response text. Leftovers from
      // reasoning, code or JSON values stay protected.
      const bool plain = context_.tag == Tag::response || context_.tag == Tag::nativeFrame ||
                         context_.tag == Tag::nativeUntilEOS;
      releaseAll(outputs, plain ? Output::Kind::text : Output::Kind::protectedText);
    }
  }
  // Clears the stream state but keeps the signal tables and tool names, so the next stream starts
  // with no look-behind character or open context.
  replaceHeld({});
  context_ = Context{};
  previousSourceCharacter_.reset();
  pendingCandidate_.reset();
  return outputs;
}

}  // namespace VantrelCommon
