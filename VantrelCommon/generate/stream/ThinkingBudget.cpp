/*
 * Limits how many tokens a model spends on reasoning by masking logits once the budget is used up.
 * A plan holds the delimiters and the closing transition as token ids, a tracker follows tokens
 * through those delimiters, and the processor drives a small state machine from both. prompt()
 * sets the starting state; then process() constrains the logits of a step and didSample() feeds
 * the chosen token back. The state goes from observing to forcing, by way of completingUnicode
 * when the budget ends inside a character, and ends in finished, where logits pass unchanged.
 */
#include "VantrelCommon/generate/stream/ThinkingBudget.h"

#include <mlx/ops.h>
#include <mlx/utils.h>

#include <algorithm>
#include <limits>
#include <set>

#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/iterators/TokenArrays.h"
#include "json/Writer.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// --- errors ---

ThinkingBudgetError ThinkingBudgetError::invalidMaximumTokenCount(int count) {
  return {Kind::invalidMaximumTokenCount,
          "Thinking budget maximumTokenCount must be non-negative; received " +
              std::to_string(count) + ".",
          count};
}

ThinkingBudgetError ThinkingBudgetError::invalidMinimumAnswerTokenCount(int count) {
  return {Kind::invalidMinimumAnswerTokenCount,
          "Thinking budget minimumAnswerTokenCount must be non-negative; received " +
              std::to_string(count) + ".",
          count};
}

ThinkingBudgetError ThinkingBudgetError::unencodableBoundary(const std::string& boundary) {
  return {Kind::unencodableBoundary,
          "The tokenizer could not encode reasoning boundary " +
              json::quoted(boundary, {.escapeSlashes = false}) + ".",
          0, 0, boundary};
}

ThinkingBudgetError ThinkingBudgetError::unencodableTransition(const std::string& transition) {
  return {Kind::unencodableTransition,
          "The tokenizer could not encode thinking-budget transition " +
              json::quoted(transition, {.escapeSlashes = false}) + ".",
          0, 0, transition};
}

ThinkingBudgetError ThinkingBudgetError::invalidTokenID(std::int64_t id) {
  return {Kind::invalidTokenID,
          "The tokenizer produced invalid thinking-budget token ID " + std::to_string(id) + ".",
          id};
}

ThinkingBudgetError ThinkingBudgetError::insufficientGenerationTokenLimit(int required,
                                                                          int actual) {
  return {Kind::insufficientGenerationTokenLimit,
          "Thinking budget requires maxTokens >= " + std::to_string(required) +
              " to leave room for the budget, Unicode/protocol headroom and answer reserve; "
              "received " +
              std::to_string(actual) + ".",
          required, actual};
}

ThinkingBudgetError ThinkingBudgetError::unsupportedReasoningProtocol() {
  return {Kind::unsupportedReasoningProtocol,
          "This model's reasoning protocol does not declare a safe budget transition. Supply "
          "ThinkingBudgetConfiguration.transitionOverride to opt in explicitly."};
}

ThinkingBudgetError ThinkingBudgetError::generationTokenRequirementOverflow() {
  return {Kind::generationTokenRequirementOverflow,
          "Thinking budget, protocol headroom and answer reserve exceed the supported token "
          "count."};
}

ThinkingBudgetConfiguration::ThinkingBudgetConfiguration(
    int maximumTokenCount, int minimumAnswerTokenCount,
    std::optional<ReasoningBudgetTransition> transitionOverride)
    : maximumTokenCount_(maximumTokenCount),
      minimumAnswerTokenCount_(minimumAnswerTokenCount),
      transitionOverride_(std::move(transitionOverride)) {
  // Zero is accepted: such a budget forces the transition as soon as reasoning starts.
  if (maximumTokenCount < 0) throw ThinkingBudgetError::invalidMaximumTokenCount(maximumTokenCount);
  if (minimumAnswerTokenCount < 0) {
    throw ThinkingBudgetError::invalidMinimumAnswerTokenCount(minimumAnswerTokenCount);
  }
}

// --- plan ---

namespace {

// Selects which error encodeForPlan() throws when a text encodes to no tokens.
enum class EncodedText { boundary, transition };

std::vector<std::int64_t> encodeForPlan(const Tokenizer& tokenizer, const std::string& text,
                                        EncodedText what) {
  std::vector<std::int64_t> ids = tokenizer.encode(text, false);
  if (ids.empty()) {
    throw what == EncodedText::boundary ? ThinkingBudgetError::unencodableBoundary(text)
                                        : ThinkingBudgetError::unencodableTransition(text);
  }
  // maskLogitsToTokens() later narrows ids to 32 bits, so negative or larger ones are refused
  // here.
  for (std::int64_t id : ids) {
    if (id < 0 || id > std::numeric_limits<std::int32_t>::max()) {
      throw ThinkingBudgetError::invalidTokenID(id);
    }
  }
  return ids;
}

std::size_t longestLength(const std::vector<std::vector<std::int64_t>>& sequences) {
  std::size_t longest = 0;
  for (const auto& s : sequences) longest = std::max(longest, s.size());
  return longest;
}

bool startsWith(const std::vector<std::int64_t>& sequence, const std::int64_t* begin,
                std::size_t length) {
  // The size check comes first, so std::equal never reads past the end of the sequence.
  return sequence.size() >= length && std::equal(begin, begin + length, sequence.begin());
}

// pending becomes its longest suffix that some longer sequence begins with, or empty.
void keepDelimiterPrefixSuffix(std::vector<std::int64_t>& pending,
                               const std::vector<std::vector<std::int64_t>>& sequences) {
  // A partial match is at least one token shorter than the longest sequence, which caps the suffix
  // length. With the sequence [5, 6, 7] and pending [9, 5, 6], k starts at 2, the suffix [5, 6]
  // matches and only 9 is dropped.
  const std::size_t longest = longestLength(sequences);
  const std::size_t top = longest == 0 ? 0 : std::min(longest - 1, pending.size());
  for (std::size_t k = top; k >= 1; --k) {
    const std::int64_t* suffix = pending.data() + pending.size() - k;
    for (const auto& s : sequences) {
      if (s.size() > k && startsWith(s, suffix, k)) {
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(k));
        return;
      }
    }
  }
  pending.clear();
}

}  // namespace

ThinkingBudgetPlan ThinkingBudgetPlan::make(const ThinkingBudgetConfiguration& configuration,
                                            const ReasoningConfig& reasoning,
                                            std::shared_ptr<const Tokenizer> tokenizer) {
  // An override in the configuration wins over the transition the reasoning config declares.
  // Without either there is nothing to force, so no plan is made.
  const std::optional<ReasoningBudgetTransition> transition =
      configuration.transitionOverride() ? configuration.transitionOverride()
                                         : reasoning.budgetTransition;
  if (!transition) throw ThinkingBudgetError::unsupportedReasoningProtocol();
  const Tokenizer& t = *tokenizer;
  ThinkingBudgetPlan plan{configuration, tokenizer, {}, {}, {}, 0};
  plan.startTokenIDs = encodeForPlan(t, reasoning.startDelimiter, EncodedText::boundary);
  std::vector<std::string> ends{reasoning.endDelimiter};
  ends.insert(ends.end(), reasoning.implicitEndDelimiters.begin(),
              reasoning.implicitEndDelimiters.end());
  for (const auto& end : ends) {
    std::vector<std::int64_t> ids = encodeForPlan(t, end, EncodedText::boundary);
    // Different delimiters can encode to the same ids; each sequence is kept once.
    if (std::find(plan.endTokenSequences.begin(), plan.endTokenSequences.end(), ids) ==
        plan.endTokenSequences.end()) {
      plan.endTokenSequences.push_back(std::move(ids));
    }
  }
  // The parts are encoded as one string, because a tokenizer may merge characters across the joins
  // and give other ids than the parts encoded alone.
  plan.forcedTransitionTokenIDs = encodeForPlan(
      t, transition->beforeEndDelimiter + reasoning.endDelimiter + transition->afterEndDelimiter,
      EncodedText::transition);
  // The distance from the budget at which tokens start being read without delay and decoded. With
  // a longest end delimiter of 3 tokens it is 7.
  plan.exactTrackingWindow =
      static_cast<int>(std::max<std::size_t>(longestLength(plan.endTokenSequences), 1)) + 4;
  return plan;
}

// --- tracker ---

ReasoningBoundaryTracker::Step ReasoningBoundaryTracker::step(std::int64_t token) {
  // Tokens wait in pending while they could still be the start of a delimiter, and count as
  // reasoning only when they drop out of it, so a completed end delimiter costs nothing. With the
  // end [5, 6], the tokens 9, 5, 8 report 1, 0 and 2: the 5 is held, then released together with
  // the 8.
  Step result;
  pending.push_back(token);
  if (isInsideReasoning) {
    if (std::find(ends.begin(), ends.end(), pending) != ends.end()) {
      pending.clear();
      isInsideReasoning = false;
      result.end = true;
      return result;
    }
    const std::size_t before = pending.size();
    keepDelimiterPrefixSuffix(pending, ends);
    result.reasoningTokens = static_cast<int>(before - pending.size());
    return result;
  }
  if (pending == start) {
    pending.clear();
    isInsideReasoning = true;
    result.start = true;
    return result;
  }
  // Outside reasoning the dropped tokens are not counted; only a possible beginning of the start
  // delimiter is kept.
  keepDelimiterPrefixSuffix(pending, {start});
  return result;
}

// --- processor ---

mx::array maskLogitsToTokens(const mx::array& logits, const std::vector<std::int64_t>& ids,
                             bool keepValues) {
  // Builds logits in which every token but the given ids has the lowest finite value of the dtype.
  // If one id lies outside the vocabulary, the logits come back unmasked, so callers must still
  // check which token was sampled.
  const int V = logits.shape(-1);
  for (std::int64_t id : ids) {
    if (id < 0 || id >= V) return logits;
  }
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  mx::array indices(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32);
  // The index array needs the rank of the logits. For logits of shape [1, V] and two ids it is
  // reshaped to [1, 2] and then broadcast over the leading dimensions.
  if (logits.ndim() > 1) {
    mx::Shape shape(logits.ndim(), 1);
    shape.back() = static_cast<int>(narrow.size());
    indices = mx::reshape(indices, shape);
    shape = logits.shape();
    shape.back() = static_cast<int>(narrow.size());
    indices = mx::broadcast_to(indices, shape);
  }
  const mx::array floor =
      mx::full(logits.shape(), mx::array(mx::finfo(logits.dtype()).min, logits.dtype()));
  // Kept values preserve the model's preference among several allowed tokens; zeros are enough to
  // lift a single forced token above the floor.
  const mx::array values = keepValues ? mx::take_along_axis(logits, indices, -1)
                                      : mx::zeros(indices.shape(), logits.dtype());
  return mx::put_along_axis(floor, indices, values, -1);
}

ThinkingBudgetProcessor::ThinkingBudgetProcessor(const ThinkingBudgetConfiguration& configuration,
                                                 const ReasoningConfig& reasoning,
                                                 std::shared_ptr<const Tokenizer> tokenizer,
                                                 ThinkingBudgetDiagnosticHandler diagnosticHandler)
    : ThinkingBudgetProcessor(std::make_shared<const ThinkingBudgetPlan>(ThinkingBudgetPlan::make(
                                  configuration, reasoning, std::move(tokenizer))),
                              std::move(diagnosticHandler)) {}

ThinkingBudgetProcessor::ThinkingBudgetProcessor(std::shared_ptr<const ThinkingBudgetPlan> plan,
                                                 ThinkingBudgetDiagnosticHandler diagnosticHandler)
    : plan_(std::move(plan)),
      detokenizer_(plan_->tokenizer),
      diagnosticHandler_(std::move(diagnosticHandler)) {
  // The tracker gets its own copies of the sequences, while the plan itself stays shared and
  // constant.
  boundaries_.start = plan_->startTokenIDs;
  boundaries_.ends = plan_->endTokenSequences;
}

void ThinkingBudgetProcessor::prompt(const mx::array& prompt) {
  boundaries_.reset();
  // Replays the prompt to learn whether generation begins inside reasoning. The counts step()
  // returns are discarded, and a delimiter the prompt leaves half written stays in pending for the
  // sampled tokens to complete.
  for (std::int64_t token : tokenValues(prompt)) boundaries_.step(token);
  detokenizer_ = NaiveStreamingDetokenizer(plan_->tokenizer);
  deferredTokens_.clear();
  reasoningTokenCount_ = 0;
  // With a budget of 0 and a prompt that ends inside reasoning, the first sampled token is already
  // forced.
  state_ = boundaries_.isInsideReasoning && plan_->configuration.maximumTokenCount() == 0
               ? State{State::Kind::forcing, 0}
               : State{State::Kind::observing, 0};
}

std::vector<std::int64_t> ThinkingBudgetProcessor::allowedContinuations() const {
  // Returns the tokens that continue a partly written end delimiter, or nothing when the choice is
  // free. The limit applies once the held tokens number at least remaining(), since releasing them
  // as reasoning would use up the budget. With pending [5, 6], the end [5, 6, 7] and remaining()
  // at 2, only 7 is allowed; at 3 there is no limit.
  const auto& pending = boundaries_.pending;
  if (!boundaries_.isInsideReasoning || pending.empty() ||
      static_cast<int>(pending.size()) < remaining()) {
    return {};
  }
  // Several end sequences can share the next token; the set keeps it once.
  std::set<std::int64_t> next;
  for (const auto& end : plan_->endTokenSequences) {
    if (end.size() > pending.size() && startsWith(end, pending.data(), pending.size())) {
      next.insert(end[pending.size()]);
    }
  }
  return {next.begin(), next.end()};
}

mx::array ThinkingBudgetProcessor::process(const mx::array& logits) {
  switch (state_.kind) {
    case State::Kind::forcing:
      // While forcing, state_.value is the index of the next transition token.
      return maskLogitsToTokens(logits, {plan_->forcedTransitionTokenIDs[state_.value]}, false);
    case State::Kind::observing: {
      const std::vector<std::int64_t> allowed = allowedContinuations();
      return allowed.empty() ? logits : maskLogitsToTokens(logits, allowed, true);
    }
    case State::Kind::completingUnicode:
    case State::Kind::finished:
      break;
  }
  return logits;
}

bool ThinkingBudgetProcessor::detokenizerStep(std::int64_t token) {
  // Decoding is skipped far from the budget to save work. In the observing state the result is
  // looked at only once the count has reached the maximum, so false does no harm here.
  if (state_.kind == State::Kind::observing && plan_->exactTrackingWindow < remaining()) {
    return false;
  }
  detokenizer_.append(token);
  return detokenizer_.next().has_value();
}

void ThinkingBudgetProcessor::didSample(const mx::array& token) {
  if (state_.kind == State::Kind::finished) return;
  // Sampled tokens are queued as arrays, because reading the value of one can block until it is
  // computed.
  deferredTokens_.push_back(token);
  for (;;) {
    const int n = static_cast<int>(deferredTokens_.size());
    // Far from the budget the newest token stays unread, so reading never waits for a token
    // still being computed.
    const bool far =
        state_.kind == State::Kind::observing && n + plan_->exactTrackingWindow < remaining();
    // Far from the budget three queued tokens are read down to the newest one; close to it the
    // queue is emptied. The distance is worked out again on each pass, since handle() can change
    // both the state and the count.
    if (far ? n <= 1 : n == 0) return;
    const mx::array oldest = deferredTokens_.front();
    // Removed before handle() runs, because standing down clears the queue; the copy in oldest
    // stays valid.
    deferredTokens_.erase(deferredTokens_.begin());
    handle(singleTokenValue(oldest, "ThinkingBudgetProcessor"));
    if (state_.kind == State::Kind::finished) {
      deferredTokens_.clear();
      return;
    }
  }
}

void ThinkingBudgetProcessor::handle(std::int64_t t) {
  const int maximum = plan_->configuration.maximumTokenCount();
  switch (state_.kind) {
    case State::Kind::forcing: {
      const std::int64_t forced = plan_->forcedTransitionTokenIDs[state_.value];
      // The mask normally leaves only the forced token, so another one means that masking had no
      // effect, for instance because the id lies outside the vocabulary. Forcing the rest would
      // then write a broken transition.
      if (t != forced) {
        standDown(ThinkingBudgetDiagnostic::enforcementDisabled({forced}, t));
      } else if (state_.value + 1 < static_cast<int>(plan_->forcedTransitionTokenIDs.size())) {
        // A transition of 3 tokens passes through the values 0, 1 and 2 before the state becomes
        // finished.
        state_ = {State::Kind::forcing, state_.value + 1};
      } else {
        state_ = {State::Kind::finished, 0};
      }
      return;
    }
    case State::Kind::observing: {
      // Must be computed before boundaries_.step(), which changes the pending tokens it depends
      // on.
      const std::vector<std::int64_t> allowed = allowedContinuations();
      if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), t) == allowed.end()) {
        standDown(ThinkingBudgetDiagnostic::enforcementDisabled(allowed, t));
        return;
      }
      // Read before the step, because a token that completes a delimiter flips the flag.
      const bool wasInside = boundaries_.isInsideReasoning;
      const ReasoningBoundaryTracker::Step step = boundaries_.step(t);
      const bool complete = detokenizerStep(t);
      // The model closed its reasoning by itself, so nothing is left to enforce, even if a later
      // start delimiter opens another block.
      if (step.end) {
        state_ = {State::Kind::finished, 0};
        return;
      }
      if (wasInside) {
        reasoningTokenCount_ += step.reasoningTokens;
        if (reasoningTokenCount_ < maximum) return;
        // Inside a partial end delimiter the allowed continuations lead the model through it.
        if (boundaries_.isInsideReasoning && !boundaries_.pending.empty()) return;
        // Forcing in the middle of a multi-byte character would leave it broken, so the transition
        // waits until the decoded text is complete.
        state_ =
            complete ? State{State::Kind::forcing, 0} : State{State::Kind::completingUnicode, 0};
      } else if (step.start && maximum == 0) {
        // A budget of 0 is spent the moment the start delimiter is complete. With a larger one
        // observing simply goes on.
        state_ = {State::Kind::forcing, 0};
      }
      return;
    }
    // Lets the model finish the open character without a mask. state_.value counts the tokens that
    // failed to do so: it goes from 0 to 1 to 2, and a third failure stands down. A UTF-8
    // character has at most 4 bytes, so three more tokens are enough even at one byte each.
    case State::Kind::completingUnicode: {
      const ReasoningBoundaryTracker::Step step = boundaries_.step(t);
      const bool complete = detokenizerStep(t);
      if (step.end) {
        state_ = {State::Kind::finished, 0};
      } else if (complete) {
        // If the completing token also leaves a partial end delimiter, observing takes over again,
        // so that allowedContinuations() can lead the model through it instead of the transition
        // cutting in.
        state_ = boundaries_.isInsideReasoning && !boundaries_.pending.empty()
                     ? State{State::Kind::observing, 0}
                     : State{State::Kind::forcing, 0};
      } else if (state_.value + 1 <= 2) {
        state_ = {State::Kind::completingUnicode, state_.value + 1};
      } else {
        standDown(ThinkingBudgetDiagnostic::unicodeBoundaryCompletionFailed(3));
      }
      return;
    }
    case State::Kind::finished:
      return;
  }
}

// Gives up enforcement for the rest of the generation, which continues without masks. The state is
// settled before the handler is called, so the handler finds the processor already finished.
void ThinkingBudgetProcessor::standDown(ThinkingBudgetDiagnostic diagnostic) {
  didStandDown_ = true;
  state_ = {State::Kind::finished, 0};
  deferredTokens_.clear();
  if (diagnosticHandler_) diagnosticHandler_(diagnostic);
}

// --- components ---

GenerationComponents GenerationComponents::applyingThinkingBudget(
    const ThinkingBudgetConfiguration& configuration, const ReasoningConfig& reasoning,
    std::shared_ptr<const Tokenizer> tokenizer,
    std::function<void(const ThinkingBudgetDiagnostic&)> diagnosticHandler) const {
  // Built once and up front, so that a bad delimiter or a lacking transition throws here and not
  // when generation starts. The validator needs its lengths, and the processors share it.
  auto plan = std::make_shared<const ThinkingBudgetPlan>(
      ThinkingBudgetPlan::make(configuration, reasoning, std::move(tokenizer)));
  const int longestEnd =
      static_cast<int>(std::max<std::size_t>(longestLength(plan->endTokenSequences), 1));
  // Reasoning closes either through the forced transition or by finishing a partial end delimiter,
  // which lacks at most longestEnd - 1 tokens; the larger of the two is reserved.
  const int transition =
      std::max(static_cast<int>(plan->forcedTransitionTokenIDs.size()), longestEnd - 1);
  int required = 0;
  // The 3 covers the tokens completingUnicode may use. A budget of 100, a transition of 4 and an
  // answer reserve of 20 need 100 + 3 + 4 + 20 = 127 tokens. Each sum is checked, because the
  // configured counts can be as large as an int allows.
  if (__builtin_add_overflow(configuration.maximumTokenCount(), 3, &required) ||
      __builtin_add_overflow(required, transition, &required) ||
      __builtin_add_overflow(required, configuration.minimumAnswerTokenCount(), &required)) {
    throw ThinkingBudgetError::generationTokenRequirementOverflow();
  }
  return appendingParameterValidator([required](const GenerateParameters& parameters) {
           // Without a maxTokens limit there is nothing to compare, so the parameters pass.
           if (parameters.maxTokens && *parameters.maxTokens < required) {
             throw ThinkingBudgetError::insufficientGenerationTokenLimit(required,
                                                                         *parameters.maxTokens);
           }
         })
      .appendingLogitProcessor([plan, diagnosticHandler] {
        // Each call makes a new processor, because its state, queue and detokenizer belong to a
        // single generation; only the constant plan is shared.
        return std::make_unique<ThinkingBudgetProcessor>(plan, diagnosticHandler);
      });
}

}  // namespace VantrelCommon
