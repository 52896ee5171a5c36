/*
 * Drives a TokenIterator to its end on the calling thread and turns what it yields into a text
 * result or a summary of counts and times. The public overloads funnel into one another: ids are
 * wrapped in an input and a context, parameters become an iterator, and the forms with an iterator
 * call `run`. Its Outcome then goes through `result` for the list callback or `info` for the
 * single-token callback, which is the only difference between the two kinds.
 */
#include "VantrelCommon/generate/CallbackGenerate.h"

#include <mlx/mlx.h>

#include <chrono>

#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelCommon/load/UserInputProcessors.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

// Seconds on the steady clock, which has an arbitrary origin, so only differences between two
// readings mean anything.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Outcome {
  std::vector<std::int64_t> tokens;
  // Covers the first `next()` call only and stays 0 if the iterator yields nothing. The prefill is
  // timed by the iterator itself; `result` and `info` add the two to get the prompt time.
  double timeToFirstToken = 0;
  double generateTime = 0;
  double promptPrefillTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;
};

// `accept(tokens)` is called after each accepted token and answers whether to go on.
template <class Accept>
Outcome run(const ModelContext& context, TokenIterator& iterator, const Accept& accept) {
  Outcome outcome;
  double start = now();
  bool first = true;
  const auto endTokens = endTokenIDs(context.configuration, *context.tokenizer);
  const auto unknown = static_cast<const Tokenizer&>(*context.tokenizer).unknownTokenId();
  std::optional<GenerateStopReason> reason;
  while (!reason) {
    const auto token = iterator.next();
    if (!token) break;
    if (first) {
      first = false;
      // Taken before the end-token test, so the time is recorded even when the first token ends
      // the generation. The clock then restarts, which keeps this wait out of generateTime.
      outcome.timeToFirstToken = now() - start;
      start = now();
    }
    if ((unknown && *token == *unknown) || endTokens.contains(*token)) {
      reason = GenerateStopReason::stop;
      break;
    }
    // Stored before the callback is asked, so a token that makes the callback answer stop is still
    // part of the outcome.
    outcome.tokens.push_back(*token);
    if (accept(outcome.tokens) == GenerateDisposition::stop) reason = GenerateStopReason::cancelled;
  }
  if (!reason) {
    // The iterator ended by itself. With a limit of 100, a count of 100 gives `length` and a count
    // of 40 gives `cancelled`; without a limit it is `cancelled` too.
    const auto limit = iterator.maxTokens();
    reason = !limit || iterator.tokenCount() < *limit ? GenerateStopReason::cancelled
                                                      : GenerateStopReason::length;
  }
  outcome.generateTime = now() - start;
  // Waits for outstanding mlx work before returning. The generation time is read first, so this
  // wait is not counted in it.
  mx::synchronize();
  outcome.promptPrefillTime = iterator.promptPrefillTime();
  outcome.stopReason = *reason;
  return outcome;
}

GenerateResult result(const LMInput& input, const ModelContext& context, Outcome outcome) {
  // Decoding has to come before the tokens are moved into the result below.
  std::string output = static_cast<const Tokenizer&>(*context.tokenizer).decode(outcome.tokens);
  return GenerateResult{.inputText = input.text,
                        .tokenIds = std::move(outcome.tokens),
                        .output = std::move(output),
                        .promptTime = outcome.timeToFirstToken + outcome.promptPrefillTime,
                        .generateTime = outcome.generateTime};
}

GenerateCompletionInfo info(const LMInput& input, const Outcome& outcome) {
  return GenerateCompletionInfo{
      .promptTokenCount = static_cast<std::int64_t>(input.text.tokens.size()),
      .generationTokenCount = static_cast<std::int64_t>(outcome.tokens.size()),
      .promptTime = outcome.timeToFirstToken + outcome.promptPrefillTime,
      .generateTime = outcome.generateTime,
      .stopReason = outcome.stopReason};
}

// Building the iterator runs the prompt prefill, so errors from it surface before the first
// callback.
TokenIterator newIterator(const LMInput& input, const GenerateParameters& parameters,
                          const ModelContext& context) {
  return TokenIterator(input, context.model, std::nullopt, std::nullopt, parameters);
}

}  // namespace

GenerateResult generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                        const TokenListCallback& didGenerate) {
  return result(input, context, run(context, iterator, didGenerate));
}

GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context,
                                TokenIterator iterator, const TokenCallback& didGenerate) {
  return info(input, run(context, iterator, [&](const std::vector<std::int64_t>& tokens) {
                // `back()` is valid because `run` adds a token before each call, so the list is
                // not empty here.
                return didGenerate(tokens.back());
              }));
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters,
                        const ModelContext& context, const TokenListCallback& didGenerate) {
  return generate(input, context, newIterator(input, parameters, context), didGenerate);
}

GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const ModelContext& context, const TokenCallback& didGenerate) {
  return generate(input, context, newIterator(input, parameters, context), didGenerate);
}

GenerateResult generate(const std::vector<std::int64_t>& promptTokens,
                        const GenerateParameters& parameters, std::shared_ptr<LanguageModel> model,
                        std::shared_ptr<const Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const TokenListCallback& didGenerate) {
  // Token ids are narrowed to the int32 type of the prompt array, so they must fit in 32 bits.
  const std::vector<std::int32_t> ids(promptTokens.begin(), promptTokens.end());
  const LMInput input(mx::array(ids.data(), {static_cast<int>(ids.size())}, mx::int32));
  // The prompt is already a list of ids, so the context serves only to carry the model, the
  // tokenizer and the extra end-token texts to the overload below.
  const ModelContext context(
      ModelConfiguration::fromId(
          "vantrel/callback-generation", "main",
          {.extraEOSTokens = extraEOSTokens.value_or(std::set<std::string>{})}),
      std::move(model), std::make_shared<StandInUserInputProcessor>(), std::move(tokenizer));
  return generate(input, parameters, context, didGenerate);
}

}  // namespace VantrelCommon
