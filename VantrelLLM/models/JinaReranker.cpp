/*
 * Scores documents against a query in one pass over a prompt that holds both. score() checks the
 * marker tokens, runs the Qwen3 body without a cache, picks the hidden rows at the markers,
 * projects them and compares them by cosine. The logits of operator() play no part in scoring, and
 * sanitize() must have mapped the projector keys before the weights are loaded into the registered
 * modules.
 */
#include "VantrelLLM/models/JinaReranker.h"

#include <algorithm>
#include <cstring>

#include "VantrelCommon/rerank/RerankerError.h"

namespace VantrelLLM {
namespace {

constexpr int kProjectionSize = 512;

// Positions come out in ascending order, which is what fixes the order of the scores.
std::vector<int> positionsOf(const std::vector<std::int64_t>& ids, std::int64_t id) {
  std::vector<int> positions;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == id) positions.push_back(static_cast<int>(i));
  }
  return positions;
}

// [n, H]: the rows of hidden [L, H] at the positions.
mx::array rowsAt(const mx::array& hidden, const std::vector<int>& positions) {
  const mx::array index(positions.data(), {static_cast<int>(positions.size())}, mx::int32);
  return mx::take(hidden, index, 0);
}

}  // namespace

JinaRerankerProjector::JinaRerankerProjector(int hiddenSize)
    : linear1(std::make_shared<nn::Linear>(hiddenSize, kProjectionSize, false)),
      linear2(std::make_shared<nn::Linear>(kProjectionSize, kProjectionSize, false)) {
  registerModule("linear1", linear1);
  registerModule("linear2", linear2);
}

mx::array JinaRerankerProjector::operator()(const mx::array& x) {
  // The zero takes x's type because a float32 one would promote a half-precision product.
  return (*linear2)(mx::maximum((*linear1)(x), mx::array(0.0f, x.dtype())));
}

JinaRerankerModel::JinaRerankerModel(const Qwen3Configuration& configuration)
    : vocabularySize(configuration.vocabularySize),
      model(std::make_shared<Qwen3ModelInner>(configuration)),
      projector(std::make_shared<JinaRerankerProjector>(configuration.hiddenSize)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  registerModule("model", model);
  registerModule("projector", projector);
}

Weights JinaRerankerModel::sanitize(Weights weights) {
  static const std::pair<const char*, const char*> renames[] = {
      {"projector.0.weight", "projector.linear1.weight"},
      {"projector.2.weight", "projector.linear2.weight"},
      {"linear1.weight", "projector.linear1.weight"},
      {"linear2.weight", "projector.linear2.weight"},
  };
  // Entries are applied in order, so if a checkpoint held two sources of one target, the later
  // entry would win. The tensor is copied out before the erase, which invalidates the iterator.
  for (const auto& [from, to] : renames) {
    auto it = weights.find(from);
    if (it == weights.end()) continue;
    mx::array tensor = it->second;
    weights.erase(it);
    weights.insert_or_assign(to, tensor);
  }
  return weights;
}

PrepareResult JinaRerankerModel::prepare(const LMInput& input, const KVCacheList&,
                                         const std::optional<LMOutput::State>&,
                                         const PrefillParameters&) {
  return PrepareResult::tokens(input.text);
}

mx::array JinaRerankerModel::operator()(const mx::array& tokens,
                                        const std::optional<KVCacheList>& cache) {
  return model->embedTokens->asLinear((*model)(tokens, cache));
}

std::vector<double> JinaRerankerModel::score(const RerankerInput& input,
                                             std::int64_t documentCount) {
  if (input.tokenIds.empty()) throw RerankerError::emptyPrompt();
  if (!input.markerTokenIds) {
    throw RerankerError::unsupportedModel("Jina reranker input is missing marker token IDs.");
  }
  const auto queryPositions = positionsOf(input.tokenIds, input.markerTokenIds->query);
  if (queryPositions.empty()) throw RerankerError::missingSpecialToken("<|rerank_token|>");
  if (queryPositions.size() > 1) {
    throw RerankerError::unsupportedModel("Expected exactly one <|rerank_token|>, found " +
                                          std::to_string(queryPositions.size()) + ".");
  }
  const auto documentPositions = positionsOf(input.tokenIds, input.markerTokenIds->document);
  // Too many document markers are refused as well as too few, so score i belongs to the i-th
  // marker in the prompt.
  if (static_cast<std::int64_t>(documentPositions.size()) != documentCount) {
    throw RerankerError::missingSpecialToken("<|embed_token|>");
  }
  std::vector<std::int32_t> ids(input.tokenIds.begin(), input.tokenIds.end());
  const mx::array tokens(ids.data(), {1, static_cast<int>(ids.size())}, mx::int32);
  // The batch has one row, and dropping it lets rowsAt index positions along axis 0.
  const mx::array hidden = mx::squeeze((*model)(tokens, std::nullopt), 0);  // [L, H]
  const mx::array q = (*projector)(rowsAt(hidden, queryPositions));         // [1, 512]
  const mx::array d = (*projector)(rowsAt(hidden, documentPositions));      // [N, 512]
  const mx::array dot = mx::sum(mx::multiply(d, q), -1);
  // The single query row broadcasts over the N documents. The floor of 1e-12 turns a zero vector
  // into a score of 0 instead of NaN, and the clip removes rounding just beyond ±1.
  const mx::array norms = mx::multiply(mx::linalg::norm(d, -1), mx::linalg::norm(q, -1));
  mx::array cosine = mx::clip(mx::divide(dot, mx::maximum(norms, mx::array(1e-12f))),
                              mx::array(-1.0f), mx::array(1.0f));
  // The loop over raw memory below needs float32 values in one dense run, already evaluated:
  // data() does not compute a lazy array.
  cosine = mx::contiguous(mx::astype(cosine, mx::float32));
  mx::eval(cosine);
  const float* values = cosine.data<float>();
  return std::vector<double>(values, values + cosine.size());
}

}  // namespace VantrelLLM
