/*
 * Generates text held to a JSON schema, in two stages. makeGuidedModel does the work that depends
 * on the vocabulary alone, sharing it between a pool thread and the caller, and its result can
 * serve many requests. generateGuided then compiles one schema against that result, sets the token
 * reserves, runs the decoding loop and times each phase. Errors of the grammar and the loop are
 * translated into service failures on the way out, with cancellation checked before the loop's
 * errors are.
 */
#include "engine/GuidedPath.h"

#include <algorithm>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

#include "VantrelCommon/generate/EndTokens.h"
#include "engine/TextPieces.h"
#include "guided-generation/ClosingTokenBias.h"
#include "guided-generation/CompletionReserve.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/GrammarError.h"
#include "guided-generation/GuidedGenerationError.h"
#include "guided-generation/GuidedGenerationLoop.h"
#include "guided-generation/TokenizerVocabExtractor.h"
#include "guided-generation/VocabularyProbe.h"
#include "guided-generation/WhitespaceTokenBias.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/ThreadPool.h"
#include "service/OrletLLMFailure.h"

namespace engine {
namespace {

using namespace GuidedGeneration;
using service::OrletLLMFailure;

constexpr std::int64_t kDefaultReserve = 64;

double seconds(runtime::Clock::Duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Separates a schema at fault, which the requester can correct, from other grammar errors, which
// become engine failures. Exceptions that are not a GrammarError pass through untouched.
std::shared_ptr<GrammarConstraint> compile(const VantrelCommon::ModelContext& context,
                                           std::shared_ptr<const GrammarTokenizer> tokenizer,
                                           std::string_view schema, std::stop_token token) {
  try {
    return GrammarConstraint::fromJSONSchema(std::move(tokenizer), schema, true, context.tokenizer,
                                             {}, std::move(token));
  } catch (const GrammarError& error) {
    if (error.kind() == GrammarError::Kind::invalidJSONSchema)
      throw OrletLLMFailure::invalidSchema(error.what());
    throw OrletLLMFailure::engine(error.what());
  }
}

// Sorting gives the grammar tokenizer and the closing bias one fixed order, whatever order the set
// of end tokens is walked in.
std::vector<std::int64_t> sortedStopTokenIDs(const VantrelCommon::ModelContext& context) {
  const auto ends = VantrelCommon::endTokenIDs(context.configuration, *context.tokenizer);
  std::vector<std::int64_t> stops(ends.begin(), ends.end());
  std::sort(stops.begin(), stops.end());
  return stops;
}

}  // namespace

std::shared_ptr<const GuidedModel> makeGuidedModel(const VantrelCommon::ModelContext& context) {
  const std::vector<std::int64_t> stops = sortedStopTokenIDs(context);
  // The vocabulary is read once for all three; the biases are worked out on the shared pool
  // while the grammar engine builds its view of the vocabulary, the longest part.
  const ProbedVocabulary tokens = probeVocabulary(*context.tokenizer);
  struct Biases {
    mlx::core::array closing;
    WhitespaceTokenBias::Result whitespace;
  };
  // Captures tokens and stops by reference, so it may run only while this call's locals live. The
  // pool is given a copy, which leaves this one usable when the submission fails.
  auto biases = [&] {
    return Biases{ClosingTokenBias::compute(tokens, stops), WhitespaceTokenBias::compute(tokens)};
  };
  // Stays invalid when the submission throws; valid() below is what tells the two cases apart.
  std::future<Biases> aside;
  try {
    aside = runtime::ThreadPool::shared().submit(biases);
  } catch (const std::system_error&) {
    // Out of threads: worked out here, after the tokenizer.
  }
  // The job reads tokens and stops: it ends before they do, also when the tokenizer throws.
  const struct Joined {
    // Refers to the future rather than owning it, so the destructor sees its state at scope exit:
    // invalid once get() has run, and then there is nothing to wait for. The wait has to be
    // explicit, because only futures from std::async block in their own destructor. Being declared
    // last of these locals, it is destroyed before the data the job reads.
    std::future<Biases>& job;
    ~Joined() {
      if (job.valid()) job.wait();
    }
  } joined{aside};
  auto grammarTokenizer = std::make_shared<GrammarTokenizer>(
      TokenizerVocabExtractor::extractForGrammar(*context.tokenizer, tokens), stops);
  // get() also rethrows an error from the pool job, so a failed bias fails the whole build.
  Biases computed = aside.valid() ? aside.get() : biases();
  return std::make_shared<const GuidedModel>(
      GuidedModel{.grammarTokenizer = std::move(grammarTokenizer),
                  .closingBias = std::move(computed.closing),
                  .whitespaceBias = std::move(computed.whitespace.bias),
                  .whitespaceTokenIDs = std::move(computed.whitespace.tokenIDs)});
}

Outcome generateGuided(const VantrelCommon::ModelContext& context, const GuidedModel& guidedModel,
                       const VantrelCommon::LMInput& input, const GuidedRequest& request,
                       const service::OrletLLMBackend::Progress& progress, std::stop_token token) {
  auto& clock = runtime::ContinuousClock::shared();
  // Taken before the schema is compiled, so that compilation and the reserve estimate count as
  // set-up and not as prompt time.
  const auto called = clock.now();
  const std::int64_t m = request.maxOutputTokens;
  // The constraint belongs to this request, while the tokenizer it is compiled against is shared
  // through guidedModel.
  const auto constraint = compile(context, guidedModel.grammarTokenizer, request.jsonSchema, token);
  const auto reserves = CompletionReserve::reserves(
      m, CompletionReserve::estimate(request.jsonSchema, *context.tokenizer, kDefaultReserve));

  GuidedGenerationLoop::Options options{.maxTokens = m,
                                        .vocabSize = guidedModel.grammarTokenizer->vocabSize(),
                                        .kvCache = std::nullopt,
                                        .kvBits = std::nullopt,
                                        .kvGroupSize = 64,
                                        .quantizedKVStart = 0,
                                        .completionReserve = reserves.completionReserve,
                                        .hardReserve = reserves.hardReserve,
                                        .closingBias = guidedModel.closingBias,
                                        .whitespaceBias = guidedModel.whitespaceBias,
                                        .whitespaceTokenIDs = guidedModel.whitespaceTokenIDs,
                                        .diagnosticLog = false,
                                        .prefill = request.prefill};
  // Replaces whatever cancellation came with the request's prefill, so that a stop on this call's
  // token also reaches the prompt phase.
  options.prefill.cancellation = token;
  const GuidedGenerationLoop::Model model{.model = context.model,
                                          .tokenizer = context.tokenizer,
                                          .eosTokenIds = context.configuration.eosTokenIds,
                                          .extraEOSTokens = context.configuration.extraEOSTokens};

  const auto start = clock.now();
  std::optional<runtime::Clock::Duration> firstPiece;
  TextPieces pieces(request.promptTokens, progress);
  // Stamps the time of the first piece only, then passes the text on. The result turns false once
  // a stop is requested, which lets the loop learn of it between pieces.
  const auto appendChunk = [&](const std::string& piece) {
    if (!firstPiece) firstPiece = clock.now();
    pieces.append(piece);
    return !token.stop_requested();
  };

  std::int64_t generated = 0;
  try {
    generated = GuidedGenerationLoop::run(input, model, *constraint, options, appendChunk);
  } catch (const GuidedGenerationError& error) {
    // A stop can surface as one of the loop's own errors; without this check first, a cancelled
    // request could be reported as incomplete output.
    runtime::checkCancellation(token);
    switch (error.kind()) {
      case GuidedGenerationError::Kind::incompleteOutput:
        throw OrletLLMFailure::outputIncomplete(m);
      case GuidedGenerationError::Kind::prematureEOS:
        // Names the tokens really generated, not the budget: with a budget of 512 and a model that
        // ends after 40, the failure says 40, where the case above says 512.
        throw OrletLLMFailure::outputIncomplete(error.generatedTokenCount());
      case GuidedGenerationError::Kind::schemaViolation:
        throw OrletLLMFailure::engine(error.what());
    }
    throw;
  }
  // The loop may also return normally after a stop, and its partial text must not pass for an
  // answer.
  runtime::checkCancellation(token);
  const auto end = clock.now();
  // Without any piece the whole run counts as prompt time and generateSeconds is zero.
  const auto first = firstPiece.value_or(end);
  // The three durations adjoin without overlap. Called at 0 s, loop started at 0.2, first piece at
  // 1.0 and end at 3.0 give a set-up of 0.2, a prompt time of 0.8 and a generation time of 2.0.
  return Outcome{.text = pieces.take(),
                 .promptTokens = request.promptTokens,
                 .outputTokens = generated,
                 .promptSeconds = seconds(first - start),
                 .generateSeconds = seconds(end - first),
                 .guidedSetupSeconds = seconds(start - called)};
}

}  // namespace engine
