/*
 * Scores documents by how strongly a causal model prefers "yes" to "no" as the next token after
 * the prompt. Prompts are encoded, sorted by length and grouped; a group of one goes through the
 * model with caches, a larger one through a single padded pass, and both paths yield rows of two
 * logits for the same scoring code. The index stored with an encoding carries its score back to
 * the caller's order after sorting. Everything from encoding to the final checks runs inside one
 * perform call on the container.
 */
#include "VantrelCommon/rerank/CausalRerankerScoring.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/rerank/RerankerError.h"
#include "VantrelCommon/rerank/RerankerInputProcessors.h"
#include "runtime/Cancellation.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using Batch = std::vector<EncodedCausalDocument>;

// Tries a direct vocabulary lookup first and encodes the text only if that finds nothing. The
// encoding must be exactly one id, because a single logit column is later read for the word.
std::int64_t resolveClassifierTokenID(const std::string& text, const Tokenizer& tokenizer) {
  if (auto id = tokenizer.convertTokenToId(text)) return *id;
  const std::vector<std::int64_t> ids = tokenizer.encode(text, false);
  if (ids.empty()) throw RerankerError::missingClassifierToken(text);
  if (ids.size() > 1) throw RerankerError::classifierTokenIsNotSingleToken(text, ids);
  return ids[0];
}

// The width must be at least the number of ids, or the copy would run past the row. Shorter input
// is filled with 0 on the right: ids 8, 9 at width 4 give 8, 9, 0, 0.
mx::array tokenRow(const std::vector<std::int64_t>& ids, int width) {
  std::vector<std::int32_t> row(static_cast<std::size_t>(width), 0);
  std::transform(ids.begin(), ids.end(), row.begin(),
                 [](std::int64_t id) { return static_cast<std::int32_t>(id); });
  return mx::array(row.data(), {width}, mx::int32);
}

struct CausalLMReranker {
  // Held by reference, so the reranker must not outlive the context whose tokenizer it was built
  // from.
  const Tokenizer& tokenizer;
  std::unique_ptr<RerankerInputProcessor> inputProcessor;
  std::int64_t maxInputTokens;
  RerankExecutionOptions options;

  // Scores in the batch's order.
  std::vector<double> scoreBatch(const Batch& batch, LanguageModel& model) const {
    const std::int64_t yes = resolveClassifierTokenID("yes", tokenizer);
    const std::int64_t no = resolveClassifierTokenID("no", tokenizer);
    // The order here fixes the columns of the picked logits: yes is 0 and no is 1.
    const mx::array classes =
        mx::array({static_cast<std::int32_t>(yes), static_cast<std::int32_t>(no)});
    // [documents, 2]: the yes and no logits at each document's last real position.
    mx::array picked = batch.size() == 1 ? singleLogits(batch[0], model, classes)
                                         : batchedLogits(batch, model, classes);
    // The raw pointer read below needs evaluated, densely packed 32-bit floats, whatever type or
    // strides the model's output had.
    picked = mx::contiguous(mx::astype(picked, mx::float32));
    mx::eval(picked);
    const float* values = picked.data<float>();
    std::vector<double> scores;
    scores.reserve(batch.size());
    for (std::size_t r = 0; r < batch.size(); ++r) {
      // Rows lie one after another, so document 1 reads values 2 and 3. With yes = 2 and no = 0
      // the difference is 2 and the score about 0.88.
      const RerankerLogits logits{values[2 * r], values[2 * r + 1]};
      scores.push_back(apply(RerankerScoreTransform::sigmoid, logits.difference()));
    }
    return scores;
  }

  // Chunked prefill with fresh caches, then the rest of the prompt.
  mx::array singleLogits(const EncodedCausalDocument& document, LanguageModel& model,
                         const mx::array& classes) const {
    const auto& ids = document.input.tokenIds;
    const LMInput input(tokenRow(ids, static_cast<int>(ids.size())));
    // New caches for each call keep one document's keys and values from leaking into the next
    // document's score.
    KVCacheList caches = model.newCache(std::nullopt);
    PrefillParameters prefill;
    prefill.stepSize = static_cast<int>(options.prefillStepSize);
    prefill.chunking = PrefillParameters::Chunking::balanced;
    const PrepareResult prepared = model.prepare(input, caches, std::nullopt, prefill);
    std::optional<mx::array> logits;
    // The prefill either already ends in logits or hands back the tokens still to be run, which
    // need one more model call.
    if (prepared.isLogits()) {
      logits = prepared.logits().logits;
    } else {
      const LMInput::Text& rest = prepared.tokens();
      const auto lengths = rest.sequenceLengths();
      if (lengths) {
        // When sequence lengths are present, the caches must learn them before the forward pass
        // and be finalized after it.
        for (const auto& cache : caches) cache->prepare(lengths);
      }
      // Adds the leading batch axis that the model call expects.
      const LMInput::Text step(mx::expand_dims(rest.tokens, 0));
      logits =
          model(step, caches.empty() ? std::nullopt : std::optional(caches), std::nullopt).logits;
      if (lengths) {
        for (const auto& cache : caches) cache->finalize();
      }
    }
    const int last = logits->shape(1) - 1;
    // Keeps only the last position, whose logits predict the token following the prompt; the
    // reshape then gives one row, matching the batched path.
    const mx::array row = mx::slice(*logits, {0, last, 0}, {1, last + 1, logits->shape(2)});
    return mx::take(mx::reshape(row, {1, -1}), classes, 1);
  }

  // One forward pass over the right-padded batch, without caches; the head only where it is read.
  mx::array batchedLogits(const Batch& batch, LanguageModel& model,
                          const mx::array& classes) const {
    int width = 0;
    for (const auto& document : batch) {
      width = std::max(width, static_cast<int>(document.input.tokenIds.size()));
    }
    std::vector<mx::array> rows;
    for (const auto& document : batch) rows.push_back(tokenRow(document.input.tokenIds, width));
    std::vector<int> last;  // each row's last real position
    for (const auto& document : batch) {
      // Padding follows the real tokens, so the position to read differs by row: lengths 3 and 5
      // give width 5 and positions 2 and 4. Causal attention keeps the padding after such a
      // position from affecting it.
      last.push_back(static_cast<int>(document.input.tokenIds.size()) - 1);
    }
    return mx::take(model.logitsAt(mx::stack(rows), last), classes, 1);
  }
};

}  // namespace

std::vector<Batch> makeCausalBatches(const std::vector<EncodedCausalDocument>& documents,
                                     std::int64_t maxBatchSize, std::int64_t maxBatchTokens) {
  std::vector<Batch> batches;
  Batch current;
  std::int64_t width = 0;
  for (const EncodedCausalDocument& document : documents) {
    const auto n = static_cast<std::int64_t>(document.input.tokenIds.size());
    const auto count = static_cast<std::int64_t>(current.size());
    // An empty batch accepts its first document without checking the budget, so an oversized one
    // still gets a batch of its own. With a budget of 10 tokens and room by count, lengths 3, 4
    // and 5 give {3, 4} at 4 × 2 = 8, then {5}, since 5 × 3 = 15 is too much.
    const bool joins = current.empty() ||
                       (count < maxBatchSize && std::max(width, n) * (count + 1) <= maxBatchTokens);
    if (!joins) {
      batches.push_back(std::move(current));
      // A moved-from vector has unspecified contents, so it is cleared before being filled again.
      current.clear();
      width = 0;
    }
    current.push_back(document);
    width = std::max(width, n);
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::vector<double> causalRerankerScores(ModelContainer& container, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction,
                                         std::int64_t maxInputTokens,
                                         const RerankExecutionOptions& options,
                                         std::stop_token stop) {
  // Returns before the container is asked for access, so an empty request does not wait for it.
  if (documents.empty()) return {};
  const std::string task = instruction.value_or(std::string(kDefaultRerankInstruction));
  return container.perform([&](ModelContext& context) {
    const CausalLMReranker reranker{*context.tokenizer,
                                    std::make_unique<Qwen3RerankerInputProcessor>(task),
                                    maxInputTokens, options};
    // The batch budget also caps a single prompt, because packing lets the first document of a
    // batch in unchecked.
    const std::int64_t limit = std::min(maxInputTokens, options.maxBatchTokens);
    std::vector<EncodedCausalDocument> encoded;
    encoded.reserve(documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      runtime::checkCancellation(stop);
      RerankerInput input = reranker.inputProcessor->encode(query, documents[i], reranker.tokenizer,
                                                            limit, options.truncation);
      // An empty prompt has no last position to read logits from.
      if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
      encoded.push_back({static_cast<std::int64_t>(i), std::move(input)});
    }
    // Neighbours of similar length share a batch and need little padding. The stable sort keeps
    // equal lengths in input order, so batches are reproducible.
    std::stable_sort(encoded.begin(), encoded.end(), [](const auto& a, const auto& b) {
      return a.input.tokenIds.size() < b.input.tokenIds.size();
    });
    // Starts with no value in any slot, so a document that received no score can be told apart
    // from one that scored 0.
    std::vector<std::optional<double>> scores(documents.size());
    for (const Batch& batch :
         makeCausalBatches(encoded, options.maxBatchSize, options.maxBatchTokens)) {
      runtime::checkCancellation(stop);
      const std::vector<double> batchScores = reranker.scoreBatch(batch, *context.model);
      for (std::size_t k = 0; k < batch.size(); ++k) {
        scores[static_cast<std::size_t>(batch[k].index)] = batchScores[k];
      }
    }
    const auto present = std::count_if(scores.begin(), scores.end(),
                                       [](const auto& score) { return score.has_value(); });
    if (present != static_cast<std::ptrdiff_t>(scores.size())) {
      throw RerankerError::invalidScoreCount(static_cast<std::int64_t>(scores.size()), present);
    }
    std::vector<double> out;
    out.reserve(scores.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
      // One NaN or infinite score fails the whole call; no partial list is returned.
      if (!std::isfinite(*scores[i])) {
        throw RerankerError::nonFiniteScore(static_cast<std::int64_t>(i), *scores[i]);
      }
      out.push_back(*scores[i]);
    }
    return out;
  });
}

}  // namespace VantrelCommon
