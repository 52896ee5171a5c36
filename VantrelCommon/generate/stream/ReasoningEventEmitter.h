#pragma once

// Splitting generated text into reasoning and answer: a streaming splitter of text pieces, the
// same fed with token ids through its own detokenizer, the test whether a rendered prompt leaves
// the model inside reasoning, and a guess from a model id whether the model reasons. Delimiters
// are searched by characters, canonically equivalent characters matching. Each value belongs to
// one generation and is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"

namespace VantrelCommon {

class ReasoningEventEmitter {
 public:
  struct Segment {
    enum class Kind { reasoning, response };
    static Segment reasoning(std::string text) { return {Kind::reasoning, std::move(text)}; }
    static Segment response(std::string text) { return {Kind::response, std::move(text)}; }

    Kind kind;
    std::string text;
    bool operator==(const Segment&) const = default;
  };

  // primedInside: the text starts inside reasoning (see promptEndsInsideReasoning).
  ReasoningEventEmitter(const ReasoningConfig& config, bool primedInside);

  // The segments the piece settles, in order. Text that may begin a delimiter is held back;
  // whitespace next to a delimiter is dropped.
  std::vector<Segment> process(std::string_view piece);
  // The held-back text at the end of the output, without its trailing whitespace.
  std::vector<Segment> finalize();

  // True when the rendered prompt ends in an open reasoning section: its last start delimiter
  // (trailing whitespace ignored) is followed by no end delimiter, explicit or implicit.
  static bool promptEndsInsideReasoning(std::string_view renderedPromptTail,
                                        const ReasoningConfig& config);

  const std::string& startDelimiter() const { return startDelimiter_; }
  const std::string& endDelimiter() const { return endDelimiter_; }
  // The end delimiter, then the implicit ones that differ from it.
  const std::vector<std::string>& endDelimiters() const { return endDelimiters_; }
  bool inside() const { return inside_; }
  const std::string& pendingPrefix() const { return pendingPrefix_; }
  bool pendingLeadingTrim() const { return pendingLeadingTrim_; }
  bool hasClosedReasoning() const { return hasClosedReasoning_; }

 private:
  void emit(std::string_view text, bool dropTrailingWhitespace, std::vector<Segment>& out);

  std::string startDelimiter_;
  std::string endDelimiter_;
  std::vector<std::string> endDelimiters_;
  bool inside_;
  std::string pendingPrefix_;
  bool pendingLeadingTrim_ = false;
  bool hasClosedReasoning_ = false;
};

// The splitter fed with token ids.
class ReasoningTokenCollector {
 public:
  ReasoningTokenCollector(const ReasoningConfig& config, bool primedInside,
                          std::shared_ptr<const Tokenizer> tokenizer);

  // Records the id and splits the text it adds; nothing while a character is incomplete.
  std::vector<ReasoningEventEmitter::Segment> ingest(std::int64_t token);
  // The text still held at the end of the output: a character left incomplete by the last
  // tokens (as the tokenizer decodes it), then the held-back delimiter prefix.
  std::vector<ReasoningEventEmitter::Segment> finalize();

  // Every id ingested, in order.
  const std::vector<std::int64_t>& reasoningTokenIDs() const { return reasoningTokenIDs_; }
  bool shouldStopAfterReasoning() const { return emitter_.hasClosedReasoning(); }
  const ReasoningEventEmitter& emitter() const { return emitter_; }

 private:
  ReasoningEventEmitter emitter_;
  NaiveStreamingDetokenizer detokenizer_;
  std::vector<std::int64_t> reasoningTokenIDs_;
};

struct ReasoningHeuristics {
  ReasoningHeuristics() = delete;
  // True for ids that name Qwen3, DeepSeek-R1 or an R1 distillation (case ignored).
  static bool isLikelyReasoningModel(std::string_view modelId);
};

}  // namespace VantrelCommon
