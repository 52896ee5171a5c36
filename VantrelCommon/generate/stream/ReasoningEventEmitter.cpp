/*
 * Splits streamed text into reasoning and response segments with a two-state machine: inside_
 * decides which delimiters are searched for and how emitted text is labelled. Text that could be
 * the start of a delimiter waits in pendingPrefix_ and is put in front of the next piece, so
 * finalize must be called at the end to release it. The collector puts a detokenizer before the
 * same splitter, and the two static functions work without any stream state.
 */
#include "VantrelCommon/generate/stream/ReasoningEventEmitter.h"

#include <optional>

#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {

ReasoningEventEmitter::ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside)
    : startDelimiter_(config.startDelimiter),
      endDelimiter_(config.endDelimiter),
      endDelimiters_{config.endDelimiter},
      inside_(primedInside) {
  for (const auto& implicit : config.implicitEndDelimiters) {
    // The explicit end delimiter stays at index 0; process relies on that position to tell it from
    // the implicit ones.
    if (implicit != config.endDelimiter) endDelimiters_.push_back(implicit);
  }
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::process(std::string_view piece) {
  std::string work = std::move(pendingPrefix_) + std::string(piece);
  pendingPrefix_.clear();
  std::vector<Segment> out;
  const std::vector<std::string> start{startDelimiter_};
  // Each pass handles one delimiter and flips inside_, so a single piece can open and close
  // reasoning several times. The loop ends when no delimiter of the current state is left.
  for (;;) {
    const std::vector<std::string>& chosen = inside_ ? endDelimiters_ : start;
    const Characters text(work);
    std::optional<std::size_t> earliest;  // character index
    std::size_t found = 0;                // index in `chosen`
    for (std::size_t d = 0; d < chosen.size(); ++d) {
      if (chosen[d].empty()) continue;
      const auto at = text.find(Characters(chosen[d]));
      // The strict comparison lets the earlier list entry win when two delimiters match at the
      // same position, so the explicit end delimiter takes precedence.
      if (at && (!earliest || *at < *earliest)) {
        earliest = at;
        found = d;
      }
    }
    if (!earliest) {
      std::size_t held = 0;
      for (const auto& delimiter : chosen) {
        if (!delimiter.empty()) held = text.partialMatchAtEnd(Characters(delimiter), held);
      }
      // Matching counts characters while the string is cut by bytes, hence the conversion through
      // offset. For "answer<thi" outside reasoning, "answer" is emitted and "<thi" is held until
      // the next piece shows whether it becomes "<think>".
      const std::size_t cut = text.offset(text.size() - held);
      emit(std::string_view(work).substr(0, cut), false, out);
      pendingPrefix_ = work.substr(cut);
      return out;
    }
    const std::size_t begin = text.offset(*earliest);
    const std::size_t after = text.offset(*earliest + Characters(chosen[found]).size());
    // Must run before inside_ changes, because emit labels the text by the current state.
    emit(std::string_view(work).substr(0, begin), true, out);
    if (inside_) {
      hasClosedReasoning_ = true;
      inside_ = false;
      if (found == 0) {
        work.erase(0, after);
        pendingLeadingTrim_ = true;
      } else {
        // The next pass searches for the start delimiter instead, so the marker left at the front
        // of work comes out as response text.
        work.erase(0, begin);  // the implicit marker belongs to the response
      }
    } else {
      work.erase(0, after);
      inside_ = true;
      pendingLeadingTrim_ = true;
    }
  }
}

std::vector<ReasoningEventEmitter::Segment> ReasoningEventEmitter::finalize() {
  std::vector<Segment> out;
  if (pendingPrefix_.empty()) return out;
  const std::string pending = std::move(pendingPrefix_);
  pendingPrefix_.clear();
  emit(pending, true, out);
  return out;
}

void ReasoningEventEmitter::emit(std::string_view text, bool dropTrailingWhitespace,
                                 std::vector<Segment>& out) {
  if (text.empty()) return;
  // The flag outlives pieces that trim to nothing: if "\n" and then "\nHi" follow a delimiter, the
  // first yields no segment and the second yields "Hi".
  if (pendingLeadingTrim_) text = unicode::trimmingLeadingWhitespace(text);
  if (dropTrailingWhitespace) text = unicode::trimmingTrailingWhitespace(text);
  if (text.empty()) return;
  pendingLeadingTrim_ = false;
  out.push_back(inside_ ? Segment::reasoning(std::string(text))
                        : Segment::response(std::string(text)));
}

bool ReasoningEventEmitter::promptEndsInsideReasoning(std::string_view renderedPromptTail,
                                                      const ReasoningConfig& config) {
  if (config.startDelimiter.empty()) return false;
  const Characters tail(unicode::trimmingTrailingWhitespace(renderedPromptTail));
  const Characters start(config.startDelimiter);
  std::optional<std::size_t> last;
  // Steps one character past each hit to reach the last start delimiter, so sections closed
  // earlier in the prompt don't count. A tail ending in "<think>\n" gives true, one ending in
  // "<think>\n\n</think>\n\n" gives false.
  for (auto at = tail.find(start); at; at = tail.find(start, *at + 1)) last = at;
  if (!last) return false;
  const std::string_view rest = tail.text().substr(tail.offset(*last + start.size()));
  std::vector<std::string> ends{config.endDelimiter};
  ends.insert(ends.end(), config.implicitEndDelimiters.begin(), config.implicitEndDelimiters.end());
  for (const auto& end : ends) {
    if (!end.empty() && containsText(rest, end)) return false;
  }
  return true;
}

ReasoningTokenCollector::ReasoningTokenCollector(const ReasoningConfig& config, bool primedInside,
                                                 std::shared_ptr<const Tokenizer> tokenizer)
    : emitter_(config, primedInside), detokenizer_(std::move(tokenizer)) {}

std::vector<ReasoningEventEmitter::Segment> ReasoningTokenCollector::ingest(std::int64_t token) {
  reasoningTokenIDs_.push_back(token);
  detokenizer_.append(token);
  const auto piece = detokenizer_.next();
  if (!piece) return {};
  return emitter_.process(*piece);
}

std::vector<ReasoningEventEmitter::Segment> ReasoningTokenCollector::finalize() {
  std::vector<ReasoningEventEmitter::Segment> out;
  // The flushed text goes through process first because it may complete or rule out a delimiter
  // prefix the emitter still holds; only then is the emitter finalized.
  if (const auto rest = detokenizer_.flush()) out = emitter_.process(*rest);
  for (auto& segment : emitter_.finalize()) out.push_back(std::move(segment));
  return out;
}

bool ReasoningHeuristics::isLikelyReasoningModel(std::string_view modelId) {
  const std::string id = unicode::lowercased(modelId);
  for (const char* marker : {"qwen3", "deepseek-r1", "r1-distill"}) {
    if (id.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace VantrelCommon
