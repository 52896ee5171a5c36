#pragma once

// OpenELM (model type "openelm"): layer-wise scaling, where every layer has its own query and
// key/value head counts and feed-forward width, derived while decoding from "model_dim",
// "head_dim", "num_transformer_layers" and "ffn_dim_divisor" over two fixed multiplier ranges;
// one fused query/key/value projection with per-head query and key RMS norms, a gated SiLU
// feed-forward network with one fused input projection, pre-norm residual steps.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelLLM/ConfigurationKeys.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

struct OpenElmConfiguration {
  std::string modelType;               // "model_type", required
  int headDimensions = 0;              // "head_dim", required
  int numTransformerLayers = 0;        // "num_transformer_layers", required
  int modelDim = 0;                    // "model_dim", required
  int vocabularySize = 0;              // "vocab_size", required
  int ffnDimDivisor = 0;               // "ffn_dim_divisor", required
  std::vector<int> numQueryHeads;      // derived, per layer
  std::vector<int> kvHeads;            // derived, per layer
  bool ffnWithGlu = true;              // "ffn_with_glu"; the network is gated whatever its value
  bool normalizeQkProjections = true;  // "normalize_qk_projections"
  bool shareInputOutputLayers = true;  // "share_input_output_layers": no own head
  float rmsNormEps = 1e-6f;
  float ropeTheta = 10000;
  bool ropeTraditional = false;
  int numGqaGroups = 4;
  std::vector<float> ffnMultipliers{0.5f, 4.0f};  // derived, per layer; written, never read
  std::vector<float> qkvMultiplier{0.5f, 1.0f};

  // The feed-forward width of a layer.
  int ffnDimensions(int layer) const;
  // The layout of one layer (its heads and width).
  DecoderLayout layout(int layer) const;
  DecoderLayout layout() const;
  void checkConstructionLimits() const;

  // Refuses a head_dim below 1, a layer count outside [0, 4096] and widths that do not fit an
  // integer (data-corrupted errors).
  static OpenElmConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "OpenElmConfiguration";
  void encode(json::Encoder& encoder) const;
};

// The value rounded to a multiple of the divisor, raised by one divisor when that falls below
// 90% of it (at least minValue, the divisor when absent). Absent when a value is not finite or
// out of the integer range.
std::optional<int> makeDivisible(float value, int divisor,
                                 std::optional<int> minValue = std::nullopt);

class OpenELMModel : public DenseDecoderModel {
 public:
  explicit OpenELMModel(const OpenElmConfiguration& configuration);

  OpenElmConfiguration configuration;
};

}  // namespace VantrelLLM
