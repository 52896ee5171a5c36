#include "guided-generation/GuidedGenerationLoop.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/iterators/PromptPrefill.h"
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"
#include "guided-generation/AnswerCheck.h"
#include "guided-generation/ClosingPhaseBiases.h"
#include "guided-generation/GuidedGenerationDiagnosticSink.h"
#include "guided-generation/GuidedGenerationError.h"
#include "guided-generation/MaskedTokenPick.h"
#include "guided-generation/OpenValueTracker.h"
#include "guided-generation/UniqueItemsGuard.h"
#include "guided-generation/WhitespaceRunTracker.h"
#include "logging/Logger.h"
#include "runtime/Cancellation.h"
#include "runtime/Fatal.h"
#include "unicode/Unicode.h"

namespace GuidedGeneration {
namespace {

namespace mx = mlx::core;
using VantrelCommon::LMInput;
using VantrelCommon::LMOutput;

constexpr float kClosingPenalty = -10000.0f;
constexpr std::int64_t kProgressInterval = 50;
constexpr std::size_t kProgressTextCharacters = 200;

const logging::Logger& logger() {
  static const logging::Logger instance("GuidedGeneration", "GuidedGenerationLoop");
  return instance;
}

// 64-bit FNV-1a over the mask words that hold the vocabulary, each as four bytes from the
// lowest, in upper-case hexadecimal of 16 digits.
std::string maskFingerprint(const MaskResult& mask, std::int64_t vocabSize) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  const std::size_t words = std::min<std::size_t>(mask.mask.size(), (vocabSize + 31) / 32);
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = static_cast<std::uint32_t>(mask.mask[i]);
    for (int byte = 0; byte < 4; ++byte) {
      hash ^= (word >> (8 * byte)) & 0xFFu;
      hash *= 0x100000001B3ull;
    }
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(hash));
  return text;
}

mx::array floats(const std::vector<float>& values) {
  return mx::array(values.begin(), {static_cast<int>(values.size())}, mx::float32);
}

// [W]: what is masked on a step whose mask the engine does not apply: the ids at or above the
// vocabulary size and the control tokens that do not end the run.
mx::array unappliedMaskBias(int width, std::int64_t vocabSize,
                            const std::vector<std::int32_t>& controlTokenIDs) {
  std::vector<float> bias(width, 0.0f);
  for (std::int64_t id = std::max<std::int64_t>(vocabSize, 0); id < width; ++id) {
    bias[id] = -std::numeric_limits<float>::infinity();
  }
  for (std::int32_t id : controlTokenIDs) {
    if (id < width) bias[id] = -std::numeric_limits<float>::infinity();
  }
  return floats(bias);
}

// The bias padded with zeros or cut to the logits width, as float32 values the host reads.
mx::array fitted(const mx::array& bias, int width) {
  const int n = bias.shape(0);
  mx::array out = bias;
  if (n > width) out = mx::slice(bias, {0}, {width});
  if (n < width) out = mx::concatenate({bias, mx::zeros({width - n}, bias.dtype())});
  out = mx::contiguous(mx::astype(out, mx::float32));
  mx::eval(out);
  return out;
}

std::vector<float> hostFloats(const mx::array& values) {
  const float* data = values.data<float>();
  return std::vector<float>(data, data + values.size());
}

// The greedy pick over the last position's logits (pickMaskedToken).
std::int64_t pickToken(const mx::array& logits, const MaskResult* mask, std::int64_t vocabSize,
                       const float* unapplied, const std::vector<const float*>& extras) {
  const int T = logits.shape(-2);
  const mx::array last = mx::contiguous(mx::astype(mx::take(logits, T - 1, -2), mx::float32));
  mx::eval(last);
  const std::int64_t best =
      pickMaskedToken(last.data<float>(), static_cast<std::int64_t>(last.size()), mask, vocabSize,
                      unapplied, extras);
  if (best > std::numeric_limits<std::int32_t>::max()) {
    runtime::fatal("GuidedGenerationLoop: picked token " + std::to_string(best) +
                   " does not fit 32 bits");
  }
  return best;
}

long long elapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::string firstCharacters(const std::string& text, std::size_t count) {
  const auto boundaries = unicode::graphemeBoundaries(text);
  return boundaries.size() > count + 1 ? text.substr(0, boundaries[count]) : text;
}

}  // namespace

std::int64_t GuidedGenerationLoop::run(const LMInput& input, const Model& model,
                                       GrammarConstraint& constraint, const Options& options,
                                       const Emit& emit) {
  GuidedGenerationDiagnosticSink* sink = GuidedGenerationDiagnosticSink::current();
  const std::stop_token& cancellation = options.prefill.cancellation;

  // Caches as the KV settings ask; the sampling settings play no part.
  const VantrelCommon::GenerateParameters parameters{.kvCache = options.kvCache,
                                                     .kvBits = options.kvBits,
                                                     .kvGroupSize = options.kvGroupSize,
                                                     .quantizedKVStart = options.quantizedKVStart};
  const VantrelCommon::KVCachePlan plan = parameters.kvCachePlan();
  VantrelCommon::KVCacheStorage storage(model.model->newCache(parameters), plan);
  plan.validated(storage);
  const auto stopTokenIDs =
      VantrelCommon::endTokenIDs(model.eosTokenIds, model.extraEOSTokens, *model.tokenizer);
  const auto unknownTokenID = model.tokenizer->unknownTokenId();
  const auto caches = [&]() -> std::optional<VantrelCommon::KVCacheList> {
    if (storage.cache().empty()) return std::nullopt;
    return storage.cache();
  };

  // Prefill.
  const auto prepared = VantrelCommon::prefillForFirstToken(
      *model.model, input, storage, std::nullopt, options.prefill, "GuidedGenerationLoop",
      [&](const LMInput::Text& remainder) {
        LMOutput output =
            (*model.model)(LMInput::Text(mx::expand_dims(remainder.tokens, 0), remainder.mask),
                           caches(), std::nullopt);
        storage.commitProcessedTokens(remainder.cacheSequenceLength());
        return output;
      });
  (void)plan.applyAndValidate(storage);
  std::optional<mx::array> logits = prepared.logits().logits;
  std::optional<LMOutput::State> state = prepared.logits().state;

  VantrelCommon::NaiveStreamingDetokenizer detokenizer(model.tokenizer);
  std::string text;
  std::int64_t generated = 0;
  WhitespaceRunTracker tracker(3, options.whitespaceTokenIDs);

  // Phase biases, made once: the hard phase keeps the closing tokens' logits, takes 10000 from
  // every other token and a further 10000 from every end token; both phases are narrowed to the
  // tokens that close from where the document stands (ClosingPhaseBiases).
  std::optional<mx::array> hardBias;
  if (options.closingBias) {
    const int n = options.closingBias->shape(0);
    std::vector<float> stopPenalty(n, 0.0f);
    for (std::int64_t id : stopTokenIDs) {
      if (id >= 0 && id < n) stopPenalty[id] = kClosingPenalty;
    }
    hardBias = mx::where(mx::greater(*options.closingBias, mx::array(0.0f)), mx::array(0.0f),
                         mx::array(kClosingPenalty)) +
               floats(stopPenalty);
  }
  const auto start = std::chrono::steady_clock::now();
  const int width = logits->shape(-1);
  const mx::array unapplied = fitted(
      unappliedMaskBias(width, options.vocabSize, constraint.tokenizer().controlTokenIDs()), width);
  std::optional<ClosingPhaseBiases> closing;
  if (options.closingBias) {
    closing.emplace(hostFloats(fitted(*options.closingBias, width)),
                    hostFloats(fitted(*hardBias, width)), *model.tokenizer, stopTokenIDs);
  }
  std::optional<mx::array> whitespace;
  if (options.whitespaceBias) whitespace = fitted(*options.whitespaceBias, width);
  // The answer to a schema is a JSON document: the closing phases favour what closes it from
  // where its text stands. A grammar of another kind is biased as the closing bias is.
  OpenValueTracker document;
  const bool json = constraint.jsonSchema() != nullptr;
  std::optional<UniqueItemsGuard> unique;
  if (json) unique.emplace(*constraint.jsonSchema(), *model.tokenizer);
  const auto position = [&] {
    return json ? document.position() : OpenValueTracker::Position::unknown;
  };

  MaskResult mask = constraint.computeMask();

  bool terminated = false;
  bool endedEarly = false;  // an end or unknown token the grammar could not end on
  const auto emitPiece = [&](std::int64_t token) {
    detokenizer.append(token);
    if (auto piece = detokenizer.next()) {
      text += *piece;
      document.append(*piece);
      if (unique) unique->append(*piece);
      return emit(*piece);
    }
    return true;
  };

  while (generated < options.maxTokens) {
    runtime::checkCancellation(cancellation);
    if (options.diagnosticLog) {
      logger().info("{}", "[Diag] token=" + std::to_string(generated) +
                              " isStop=" + (mask.isTerminated ? "T" : "F") + " maskHas=" +
                              (mask.needsApply ? "0x" + maskFingerprint(mask, options.vocabSize)
                                               : std::string("nil")));
    }
    if (mask.isTerminated) {
      if (options.diagnosticLog) {
        logger().info("[GuidedGen] Stop reason: mask.isTerminated at token {}",
                      logging::pub(generated));
      }
      terminated = true;
      break;
    }

    // A string item that would repeat an earlier one where items must be unique cannot end here.
    if (unique) {
      if (auto narrowed = unique->narrowed(mask, options.vocabSize)) mask = std::move(*narrowed);
    }
    std::vector<const float*> extras;
    if (mask.needsApply) {
      if (closing && options.hardReserve >= 1 &&
          generated >= options.maxTokens - options.hardReserve) {
        extras.push_back(closing->hard(position(), mask));
      } else if (closing && generated >= options.maxTokens - options.completionReserve) {
        extras.push_back(closing->soft(position(), mask));
      }
      if (whitespace && tracker.isActive()) extras.push_back(whitespace->data<float>());
    }
    const std::int64_t token = pickToken(*logits, mask.needsApply ? &mask : nullptr,
                                         options.vocabSize, unapplied.data<float>(), extras);
    if (whitespace) tracker.record(token);

    if (token == unknownTokenID || stopTokenIDs.contains(token)) {
      if (options.diagnosticLog) {
        logger().info("[GuidedGen] Stop reason: EOS/unk tokenId={} at token {}",
                      logging::pub(token), logging::pub(generated));
      }
      // The run ends complete only when the grammar takes the token as its end.
      if (stopTokenIDs.contains(token) && maskAllows(mask, token)) {
        terminated = constraint.commitToken(static_cast<std::int32_t>(token)).isTerminated;
      }
      endedEarly = !terminated;
      break;
    }

    const CommitResult commit = constraint.commitToken(static_cast<std::int32_t>(token));
    if (sink) sink->recordSampledToken(token);
    if (!emitPiece(token)) break;
    ++generated;
    if (generated % kProgressInterval == 0) {
      logger().info("[GuidedGen] token={} elapsed={}ms text={}", logging::pub(generated),
                    logging::pub(elapsedMilliseconds(start)),
                    firstCharacters(text, kProgressTextCharacters));
    }

    // Forced tokens are text of the document like any other, also those that end the grammar.
    bool stopped = false;
    std::size_t fed = 0;
    for (std::int32_t forced : commit.tokens) {
      if (generated >= options.maxTokens) {
        stopped = true;
        break;
      }
      if (sink) sink->recordFastForwardToken(forced);
      if (!emitPiece(forced)) {
        stopped = true;
        break;
      }
      ++generated;
      ++fed;
    }
    if (stopped) break;
    if (commit.isTerminated) {
      if (options.diagnosticLog) {
        logger().info("[GuidedGen] Stop reason: commitResult.isTerminated at token {}",
                      logging::pub(generated));
      }
      terminated = true;
      break;
    }

    // One forward call for the sampled token and the forced ones after it.
    std::vector<std::int32_t> feed{static_cast<std::int32_t>(token)};
    feed.insert(feed.end(), commit.tokens.begin(), commit.tokens.begin() + fed);
    const int count = static_cast<int>(feed.size());
    const LMInput::Text step(mx::array(feed.data(), {1, count}, mx::int32));
    LMOutput output = (*model.model)(step, caches(), state);
    storage.commitProcessedTokens(count);
    logits = std::move(output.logits);
    state = std::move(output.state);
    plan.apply(storage);
    // The grammar's next mask is computed while the model runs.
    mx::async_eval(*logits);
    mask = constraint.computeMask();
    mx::eval(*logits);
  }

  logger().info("[GuidedGen] done tokens={} elapsed={}ms", logging::pub(generated),
                logging::pub(elapsedMilliseconds(start)));
  if (sink) sink->recordTermination(terminated, generated);
  if (endedEarly) {
    throw GuidedGenerationError(GuidedGenerationError::Kind::prematureEOS, generated);
  }
  if (!terminated && generated >= options.maxTokens) {
    throw GuidedGenerationError(GuidedGenerationError::Kind::incompleteOutput, generated);
  }
  // The engine enforces only part of a schema: what it accepted counts only once it is checked.
  if (const auto* schema = constraint.jsonSchema(); schema && terminated) {
    if (auto violation = answerViolation(text, *schema, constraint.jsonSchemaNumbers())) {
      throw GuidedGenerationError(GuidedGenerationError::Kind::schemaViolation, generated,
                                  *violation);
    }
  }
  return generated;
}

}  // namespace GuidedGeneration
