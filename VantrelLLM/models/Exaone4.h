#pragma once

// Exaone4 (model type "exaone4"): a decoder of local layers, which attend through a sliding
// window and rotate queries and keys, and global layers, which attend to the whole past without
// any position encoding; "layer_types" marks them ("sliding_attention" local), else
// "sliding_window_pattern": a string ("L" local, any other character global, repeated over the
// layers) or, as transformers writes it, a period p (every p-th layer global). The blocks normalize
// after each sub-layer, queries and keys get a per-head RMS norm. Each kind of layer attends
// through its own mask, made against the cache of its first layer, so that every layer sees exactly
// the positions its own cache holds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/model/StringOrNumber.h"
#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/models/Olmo2.h"

namespace VantrelLLM {

struct Exaone4Configuration {
  int hiddenSize = 0;                                  // "hidden_size"
  int hiddenLayers = 0;                                // "num_hidden_layers"
  int intermediateSize = 0;                            // "intermediate_size"
  int attentionHeads = 0;                              // "num_attention_heads"
  float rmsNormEps = 0;                                // "rms_norm_eps"
  int vocabularySize = 0;                              // "vocab_size"
  int kvHeads = 0;                                     // "num_key_value_heads"
  int maxPositionEmbeddings = 0;                       // "max_position_embeddings"
  float ropeTheta = 0;                                 // "rope_theta"
  int headDim = 0;                                     // "head_dim"
  bool tieWordEmbeddings = false;                      // "tie_word_embeddings"
  std::optional<StringOrNumberMap> ropeScaling;        // "rope_scaling"
  std::optional<int> slidingWindow;                    // "sliding_window"
  std::optional<StringOrNumber> slidingWindowPattern;  // "sliding_window_pattern"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"

  // Whether each block is local: "sliding_attention" in layer_types, else a pattern character
  // "L", else not a multiple of the period (1-based); all false without either.
  std::vector<bool> localLayers() const;
  // Whether each block rotates: with a string pattern the local blocks; with layer_types or a
  // period the local blocks, every block without a window (as transformers); every block
  // without any.
  std::vector<bool> rotatingLayers() const;
  DecoderLayout layout() const;
  // Also refuses a present but empty string pattern, a period below 1 and a pattern of another
  // kind.
  void checkConstructionLimits() const;

  static const ConfigurationKeys<Exaone4Configuration>& keys();
  static Exaone4Configuration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "Exaone4Configuration";
  void encode(json::Encoder& encoder) const;
};

// The rotary layer of the global blocks: positions leave queries and keys unchanged.
class NoRotation : public nn::RoPELayer {
 public:
  mx::array operator()(const mx::array& x, int) override { return x; }
  mx::array operator()(const mx::array& x, const mx::array&) override { return x; }
};

// Olmo2's post-norm block (h + post_attention_layernorm(attention(h)), then
// + post_feedforward_layernorm(mlp(.))) with per-head q/k norms; local blocks slide.
std::shared_ptr<DecoderBlock> makeExaone4Block(const DecoderLayout& layout, bool isLocal);

class Exaone4ModelInner : public DecoderModelInner {
 public:
  explicit Exaone4ModelInner(const Exaone4Configuration& configuration);
};

class Exaone4Model : public DenseDecoderModel {
 public:
  explicit Exaone4Model(const Exaone4Configuration& configuration);

  Exaone4Configuration configuration;
};

}  // namespace VantrelLLM
