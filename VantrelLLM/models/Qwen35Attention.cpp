/*
 * Computes the parts of gated attention that lie before and after the attention step itself.
 * projections() yields normed queries and keys, values and the gate; the caller rotates queries
 * and keys with rope, attends using scale, and passes the result with the same gate to
 * outputProjection(). Neither method touches a cache or applies the rotation.
 */
#include "VantrelLLM/models/Qwen35Attention.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/model/RoPEUtils.h"

namespace VantrelLLM {

Qwen35Attention::Qwen35Attention(const Qwen35TextConfiguration& c)
    : attentionHeads(c.attentionHeads),
      kvHeads(c.kvHeads),
      scale(std::pow(static_cast<float>(c.headDimension()), -0.5f)) {
  const int d = c.headDimension();
  // Twice the width holds queries and gate together: 4 heads of size 8 give 64 outputs, 32 for
  // each. The output projection takes 32, since the gate multiplies and adds no features.
  qProj = std::make_shared<nn::Linear>(c.hiddenSize, 2 * attentionHeads * d, c.attentionBias);
  kProj = std::make_shared<nn::Linear>(c.hiddenSize, kvHeads * d, c.attentionBias);
  vProj = std::make_shared<nn::Linear>(c.hiddenSize, kvHeads * d, c.attentionBias);
  oProj = std::make_shared<nn::Linear>(attentionHeads * d, c.hiddenSize, c.attentionBias);
  qNorm = std::make_shared<nn::RMSNorm>(d, c.rmsNormEps);
  kNorm = std::make_shared<nn::RMSNorm>(d, c.rmsNormEps);
  rope = VantrelCommon::initializeRope(c.rotaryDimensions(), c.ropeTheta, false, c.ropeScaling,
                                       c.maxPositionEmbeddings);
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("q_norm", qNorm);
  registerModule("k_norm", kNorm);
}

Qwen35AttentionProjections Qwen35Attention::projections(const mx::array& x) {
  const int B = x.shape(0), L = x.shape(1);
  // Per head the queries come first and the gate after them, not two global halves.
  auto qg = mx::reshape((*qProj)(x), {B, L, attentionHeads, -1});
  const int d = qg.shape(-1) / 2;
  auto queries = mx::slice(qg, {0, 0, 0, 0}, {B, L, attentionHeads, d});
  auto gate = mx::reshape(mx::slice(qg, {0, 0, 0, d}, {B, L, attentionHeads, 2 * d}),
                          {B, L, attentionHeads * d});
  // Queries, keys and values move the head axis ahead of the tokens for attention. The gate keeps
  // its token-first shape because it is applied after the heads are merged.
  queries = mx::transpose((*qNorm)(queries), {0, 2, 1, 3});
  auto keys = mx::transpose((*kNorm)(mx::reshape((*kProj)(x), {B, L, kvHeads, -1})), {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape((*vProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  return {std::move(queries), std::move(gate), std::move(keys), std::move(values)};
}

mx::array Qwen35Attention::outputProjection(const mx::array& attention, const mx::array& gate) {
  const int B = attention.shape(0), L = attention.shape(2);
  // Length is read from axis 2 because heads come second here. Transposing back before the reshape
  // joins the heads of one token, in the same order as the gate; reshaping directly would mix
  // tokens.
  auto o = mx::reshape(mx::transpose(attention, {0, 2, 1, 3}), {B, L, -1});
  return (*oProj)(mx::multiply(o, mx::sigmoid(gate)));
}

}  // namespace VantrelLLM
