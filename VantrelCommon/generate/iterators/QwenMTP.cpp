/*
 * Prepares the weights of a multi-token-prediction head and drafts tokens with it. Weight
 * preparation keeps only the head's tensors, brings separate and fused expert layouts to one
 * stacked naming, and then shifts the norms if asked. Drafting is a chain: embed the last token,
 * run the head on it with the last hidden state, project to logits, sample, and feed both the new
 * token and the new hidden state into the next step. The projection is the target's, so draft
 * logits cover the target's vocabulary.
 */
#include "VantrelCommon/generate/iterators/QwenMTP.h"

#include <mlx/ops.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Matched at the end of a name, so the entries with a leading dot apply in every layer, while the
// others spell a full name.
constexpr std::array<const char*, 7> kShiftedNormSuffixes = {
    "mtp.norm.weight",         "mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
    ".input_layernorm.weight", ".post_attention_layernorm.weight", ".q_norm.weight",
    ".k_norm.weight"};
constexpr std::array<const char*, 3> kExpertProjections = {"gate_proj", "up_proj", "down_proj"};

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Rows [begin, end) of axis -2, every other axis whole.
mx::array rowsOfAxisMinus2(const mx::array& a, int begin, int end) {
  mx::Shape start(a.ndim(), 0);
  mx::Shape stop = a.shape();
  start[a.ndim() - 2] = begin;
  stop[a.ndim() - 2] = end;
  return mx::slice(a, start, stop);
}

// A null lmHead selects the target's embedding matrix as the output projection.
mx::array outputProjection(const mx::array& h, nn::Embedding& targetEmbedTokens,
                           nn::Linear* lmHead) {
  return lmHead ? (*lmHead)(h) : targetEmbedTokens.asLinear(h);
}

// Logits [B, L, V] -> [B, V] of the last position.
mx::array lastRow(const mx::array& logits) {
  const int L = logits.shape(1);
  return mx::squeeze(mx::slice(logits, {0, L - 1, 0}, {logits.shape(0), L, logits.shape(2)}), 1);
}

// Reads a one-dimensional array as one token per sequence, [B] to [B, 1]; normalizedMTPTokenBatch
// reads it as a single sequence instead.
mx::array asColumn(const mx::array& token) {
  return token.ndim() == 1 ? mx::reshape(token, {token.shape(0), 1}) : token;
}

}  // namespace

Weights qwenMTPSanitizeWeights(Weights weights, int mtpNumHiddenLayers, int numExperts,
                               bool shiftNormWeights) {
  Weights head;
  for (auto& [name, array] : weights) {
    if (name.rfind("mtp.", 0) == 0) head.insert_or_assign(name, std::move(array));
  }
  // A count of 0 still has layer 0 converted.
  const int layers = std::max(mtpNumHiddenLayers, 1);
  for (int i = 0; i < layers; ++i) {
    const std::string P = "mtp.layers." + std::to_string(i) + ".mlp";
    if (numExperts > 0 && head.count(P + ".experts.0.up_proj.weight")) {
      for (const char* n : kExpertProjections) {
        std::vector<std::string> names;
        for (int e = 0; e < numExperts; ++e) {
          names.push_back(P + ".experts." + std::to_string(e) + "." + n + ".weight");
        }
        const bool complete = std::all_of(names.begin(), names.end(),
                                          [&](const std::string& k) { return head.count(k); });
        // With an expert missing, the tensors keep their separate names, since a partial stack
        // would shift the expert indices.
        if (!complete) continue;
        std::vector<mx::array> experts;
        for (const auto& k : names) {
          experts.push_back(head.at(k));
          head.erase(k);
        }
        // Axis 0 of the stack is the expert index, because the names were gathered in that order.
        head.insert_or_assign(P + ".switch_mlp." + n + ".weight", mx::stack(experts, 0));
      }
    }
    if (auto fused = head.find(P + ".experts.gate_up_proj"); fused != head.end()) {
      // Held by value because erase destroys the map entry that fused points to.
      const mx::array gateUp = fused->second;
      head.erase(fused);
      const int rows = gateUp.shape(gateUp.ndim() - 2);
      // The first half of the rows is the gate, the rest the up projection: 8 rows give [0, 4) and
      // [4, 8).
      const int m = rows / 2;
      head.insert_or_assign(P + ".switch_mlp.gate_proj.weight", rowsOfAxisMinus2(gateUp, 0, m));
      head.insert_or_assign(P + ".switch_mlp.up_proj.weight", rowsOfAxisMinus2(gateUp, m, rows));
    }
    if (auto down = head.find(P + ".experts.down_proj"); down != head.end()) {
      const mx::array projection = down->second;
      head.erase(down);
      head.insert_or_assign(P + ".switch_mlp.down_proj.weight", projection);
    }
  }
  if (shiftNormWeights) {
    for (auto& [name, array] : head) {
      if (array.ndim() != 1) continue;
      const bool norm = std::any_of(kShiftedNormSuffixes.begin(), kShiftedNormSuffixes.end(),
                                    [&](const char* suffix) { return endsWith(name, suffix); });
      // The checkpoint stores these norms as offsets from 1; the scalar keeps the element type.
      if (norm) array = mx::add(array, mx::array(1, array.dtype()));
    }
  }
  return head;
}

mx::array draftMTPTokenBlock(nn::Embedding& targetEmbedTokens, nn::Linear* lmHead,
                             nn::Embedding& inputEmbedding, const mx::array& lastToken,
                             const mx::array& lastHidden, int queryOffset, int blockSize,
                             const LogitSampler& sampler, const KVCacheList& cache,
                             const MTPHeadForward& forward) {
  if (blockSize < 2 || cache.empty()) {
    runtime::fatal("draftMTPTokenBlock: needs a block of at least 2 and the head's caches (got " +
                   std::to_string(blockSize) + " and " + std::to_string(cache.size()) + " caches)");
  }
  mx::array token = asColumn(lastToken);
  mx::array hidden = lastHidden;
  std::vector<mx::array> drafted;
  // Block size 4 runs i = 0, 1, 2: three passes at offsets queryOffset to queryOffset + 2, whose
  // [B, 1] columns are joined to [B, 3]. Each pass needs the token sampled by the one before, so
  // they cannot be merged into one.
  for (int i = 0; i <= blockSize - 2; ++i) {
    hidden = forward(inputEmbedding(token), hidden, cache, queryOffset + i);
    token = asColumn(sampler.sample(lastRow(outputProjection(hidden, targetEmbedTokens, lmHead))));
    drafted.push_back(token);
  }
  return mx::concatenate(drafted, 1);
}

mx::array sampleMTPSeed(const mx::array& hidden, nn::Embedding& targetEmbedTokens,
                        nn::Linear* lmHead, const LogitSampler& sampler) {
  return normalizedMTPColumn(
      sampler.sample(lastRow(outputProjection(hidden, targetEmbedTokens, lmHead))));
}

mx::array normalizedMTPTokenBatch(const mx::array& tokens) {
  return tokens.ndim() == 1 ? mx::expand_dims(tokens, 0) : tokens;
}

mx::array normalizedMTPColumn(const mx::array& tokens) {
  const mx::array batch = normalizedMTPTokenBatch(tokens);
  const int last = batch.shape(-1);
  if (last == 1) return batch;
  mx::Shape start(batch.ndim(), 0);
  // Only the last axis starts late: [5, 7, 9] becomes [[5, 7, 9]], start is {0, 2}, and the result
  // is [[9]].
  start.back() = last - 1;
  return mx::slice(batch, start, batch.shape());
}

}  // namespace VantrelCommon
