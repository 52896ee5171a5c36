#pragma once

// The thinking budget: a logit processor that caps the tokens a reasoning model spends between
// its reasoning delimiters. It recognises the delimiters as token sequences, counts the tokens
// inside reasoning, and once the budget is spent steers the model out: it lets a half-written
// character finish, then forces the transition text (before-text, end delimiter, after-text)
// token by token through the logits. When a sampled token contradicts what it enforced, it
// stands down for the rest of the generation and reports a diagnostic; generation goes on.
//
// GenerationComponents::applyingThinkingBudget attaches it to a generation and refuses token
// limits too small for the budget, the transition and the answer reserve.

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/sampling/LogitProcessor.h"
#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"

namespace VantrelCommon {

class ThinkingBudgetError : public std::runtime_error {
 public:
  enum class Kind {
    invalidMaximumTokenCount,
    invalidMinimumAnswerTokenCount,
    unencodableBoundary,
    unencodableTransition,
    invalidTokenID,
    insufficientGenerationTokenLimit,
    unsupportedReasoningProtocol,
    generationTokenRequirementOverflow,
  };

  static ThinkingBudgetError invalidMaximumTokenCount(int count);
  static ThinkingBudgetError invalidMinimumAnswerTokenCount(int count);
  static ThinkingBudgetError unencodableBoundary(const std::string& boundary);
  static ThinkingBudgetError unencodableTransition(const std::string& transition);
  static ThinkingBudgetError invalidTokenID(std::int64_t id);
  static ThinkingBudgetError insufficientGenerationTokenLimit(int required, int actual);
  static ThinkingBudgetError unsupportedReasoningProtocol();
  static ThinkingBudgetError generationTokenRequirementOverflow();

  Kind kind() const { return kind_; }
  // The payloads: the count or id (first two, invalidTokenID), the text (boundary, transition),
  // required and actual (insufficient limit).
  std::int64_t number() const { return number_; }
  std::int64_t actual() const { return actual_; }
  const std::string& text() const { return text_; }

  bool operator==(const ThinkingBudgetError& other) const {
    return kind_ == other.kind_ && number_ == other.number_ && actual_ == other.actual_ &&
           text_ == other.text_;
  }

 private:
  ThinkingBudgetError(Kind kind, std::string description, std::int64_t number = 0,
                      std::int64_t actual = 0, std::string text = {})
      : std::runtime_error(std::move(description)),
        kind_(kind),
        number_(number),
        actual_(actual),
        text_(std::move(text)) {}

  Kind kind_;
  std::int64_t number_;
  std::int64_t actual_;
  std::string text_;
};

class ThinkingBudgetConfiguration {
 public:
  // Throws invalidMaximumTokenCount, then invalidMinimumAnswerTokenCount, for negative counts.
  explicit ThinkingBudgetConfiguration(
      int maximumTokenCount, int minimumAnswerTokenCount = 0,
      std::optional<ReasoningBudgetTransition> transitionOverride = std::nullopt);

  int maximumTokenCount() const { return maximumTokenCount_; }
  int minimumAnswerTokenCount() const { return minimumAnswerTokenCount_; }
  const std::optional<ReasoningBudgetTransition>& transitionOverride() const {
    return transitionOverride_;
  }

  bool operator==(const ThinkingBudgetConfiguration&) const = default;

 private:
  int maximumTokenCount_;
  int minimumAnswerTokenCount_;
  std::optional<ReasoningBudgetTransition> transitionOverride_;
};

struct ThinkingBudgetDiagnostic {
  enum class Kind { enforcementDisabled, unicodeBoundaryCompletionFailed };

  static ThinkingBudgetDiagnostic enforcementDisabled(std::vector<std::int64_t> expectedTokenIDs,
                                                      std::int64_t sampledTokenID) {
    return {Kind::enforcementDisabled, std::move(expectedTokenIDs), sampledTokenID, 0};
  }
  static ThinkingBudgetDiagnostic unicodeBoundaryCompletionFailed(int sampledTokenCount) {
    return {Kind::unicodeBoundaryCompletionFailed, {}, 0, sampledTokenCount};
  }

  Kind kind;
  std::vector<std::int64_t> expectedTokenIDs;  // enforcementDisabled: the allowed tokens
  std::int64_t sampledTokenID = 0;             // enforcementDisabled: what the model sampled
  int sampledTokenCount = 0;                   // unicodeBoundaryCompletionFailed: tokens waited for

  bool operator==(const ThinkingBudgetDiagnostic&) const = default;
};

// Called from didSample on the generation's thread; must be callable from any thread.
using ThinkingBudgetDiagnosticHandler = std::function<void(const ThinkingBudgetDiagnostic&)>;

// Everything the processor needs of the tokenizer, computed once.
struct ThinkingBudgetPlan {
  // Throws ThinkingBudgetError: unsupportedReasoningProtocol without a transition,
  // unencodableBoundary / unencodableTransition for texts that encode to nothing,
  // invalidTokenID for ids outside 0 to 2147483647.
  static ThinkingBudgetPlan make(const ThinkingBudgetConfiguration& configuration,
                                 const ReasoningConfig& reasoning,
                                 std::shared_ptr<const Tokenizer> tokenizer);

  ThinkingBudgetConfiguration configuration;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::vector<std::int64_t> startTokenIDs;
  // The end delimiter's and the implicit end delimiters' sequences, without repeats.
  std::vector<std::vector<std::int64_t>> endTokenSequences;
  std::vector<std::int64_t> forcedTransitionTokenIDs;
  // Within this distance of the budget every token is tracked at once.
  int exactTrackingWindow = 0;
};

// Recognises delimiters in a token stream; pending never grows beyond the longest delimiter.
struct ReasoningBoundaryTracker {
  struct Step {
    bool start = false;
    bool end = false;
    int reasoningTokens = 0;  // tokens that became known to be reasoning
  };

  Step step(std::int64_t token);
  void reset() {
    pending.clear();
    isInsideReasoning = false;
  }

  std::vector<std::int64_t> start;
  std::vector<std::vector<std::int64_t>> ends;
  std::vector<std::int64_t> pending;
  bool isInsideReasoning = false;
};

class ThinkingBudgetProcessor final : public ValueLogitProcessor<ThinkingBudgetProcessor> {
 public:
  struct State {
    enum class Kind { completingUnicode, forcing, observing, finished };
    Kind kind = Kind::observing;
    int value = 0;  // completingUnicode: additional tokens; forcing: index
    bool operator==(const State&) const = default;
  };

  // Builds the plan (its errors pass through); does not check the generation's token limit.
  ThinkingBudgetProcessor(const ThinkingBudgetConfiguration& configuration,
                          const ReasoningConfig& reasoning,
                          std::shared_ptr<const Tokenizer> tokenizer,
                          ThinkingBudgetDiagnosticHandler diagnosticHandler = nullptr);
  ThinkingBudgetProcessor(std::shared_ptr<const ThinkingBudgetPlan> plan,
                          ThinkingBudgetDiagnosticHandler diagnosticHandler);

  void prompt(const mlx::core::array& prompt) override;
  mlx::core::array process(const mlx::core::array& logits) override;
  void didSample(const mlx::core::array& token) override;

  bool didStandDown() const { return didStandDown_; }
  const State& state() const { return state_; }
  int reasoningTokenCount() const { return reasoningTokenCount_; }
  const ThinkingBudgetPlan& plan() const { return *plan_; }

 private:
  int remaining() const { return plan_->configuration.maximumTokenCount() - reasoningTokenCount_; }
  std::vector<std::int64_t> allowedContinuations() const;
  // Whether the text so far ends on a complete character.
  bool detokenizerStep(std::int64_t token);
  void handle(std::int64_t token);
  void standDown(ThinkingBudgetDiagnostic diagnostic);

  std::shared_ptr<const ThinkingBudgetPlan> plan_;
  ReasoningBoundaryTracker boundaries_;
  NaiveStreamingDetokenizer detokenizer_;
  int reasoningTokenCount_ = 0;
  State state_;
  ThinkingBudgetDiagnosticHandler diagnosticHandler_;
  std::vector<mlx::core::array> deferredTokens_;
  bool didStandDown_ = false;
};

// Logits [..., V] with every entry but the ids at the lowest finite value: the ids get 0 (one
// id) or keep their own values (allowed set). Unchanged when an id is outside the vocabulary.
mlx::core::array maskLogitsToTokens(const mlx::core::array& logits,
                                    const std::vector<std::int64_t>& ids, bool keepValues);

}  // namespace VantrelCommon
