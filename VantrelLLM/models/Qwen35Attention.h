#pragma once

// The gated full attention of Qwen3.5: the query projection gives, per head, the head's queries
// followed by as many gate values; queries and keys are RMS-normed per head and rotated on their
// first partial_rotary_factor · head_dim features, and the attention output is multiplied by
// sigmoid(gate) before the output projection.

#include <mlx/array.h>

#include <memory>
#include <tuple>

#include "VantrelLLM/models/Qwen35TextConfiguration.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/RoPE.h"

namespace VantrelLLM {

namespace mx = mlx::core;

struct Qwen35AttentionProjections {
  mx::array queries;  // [B, heads, L, D], after q_norm, not rotated
  mx::array gate;     // [B, L, heads·D]
  mx::array keys;     // [B, kv, L, D], after k_norm, not rotated
  mx::array values;   // [B, kv, L, D]
};

class Qwen35Attention : public nn::Module {
 public:
  explicit Qwen35Attention(const Qwen35TextConfiguration& configuration);

  // x [B, L, H].
  Qwen35AttentionProjections projections(const mx::array& x);
  // attention [B, heads, L, D] and its gate [B, L, heads·D] -> [B, L, H].
  mx::array outputProjection(const mx::array& attention, const mx::array& gate);

  int attentionHeads;
  int kvHeads;
  float scale;                          // D^-0.5
  std::shared_ptr<nn::Linear> qProj;    // "q_proj" H -> 2·heads·D
  std::shared_ptr<nn::Linear> kProj;    // "k_proj" H -> kv·D
  std::shared_ptr<nn::Linear> vProj;    // "v_proj" H -> kv·D
  std::shared_ptr<nn::Linear> oProj;    // "o_proj" heads·D -> H
  std::shared_ptr<nn::RMSNorm> qNorm;   // "q_norm" [D]
  std::shared_ptr<nn::RMSNorm> kNorm;   // "k_norm" [D]
  std::shared_ptr<nn::RoPELayer> rope;  // no parameters
};

}  // namespace VantrelLLM
