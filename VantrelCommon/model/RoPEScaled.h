#pragma once

// The scaled rotary layers. Each computes its frequency array (float32 [rotated dims / 2]) once
// at construction; the array is not a parameter. All rotate with fast::rope given those
// frequencies (no base, scale 1) at an integer offset or per-sequence offsets.

#include <mlx/array.h>

#include <optional>
#include <vector>

#include "VantrelCommon/model/StringOrNumber.h"
#include "nn/RoPE.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// Llama 3 frequency smoothing between the low- and high-frequency wavelengths.
class Llama3RoPE : public nn::RoPELayer {
 public:
  // scaling: "factor" (1), "low_freq_factor" (1), "high_freq_factor" (4),
  // "original_max_position_embeddings" (8192), each read as a float.
  Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
             const StringOrNumberMap& scaling);

  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;

  int dims;
  int maxPositionEmbeddings;  // kept, not used by the rotation
  bool traditional;
  mx::array freqs;  // [dims / 2] float32
};

// Rotates the first rotatedDims/2 features of each half of the first dims features; the rest
// passes through.
class ProportionalRoPE : public nn::RoPELayer {
 public:
  // scaling: "factor" (1), "partial_rotary_factor" (1). Throws ModelFactoryError when
  // partial_rotary_factor × dims is not finite or rotates more than dims dimensions.
  ProportionalRoPE(int dims, bool traditional, const std::optional<StringOrNumberMap>& scaling,
                   float base);

  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;

  int dims;
  bool traditional;
  int rotatedDims;
  std::optional<mx::array> freqs;  // [rotatedDims / 2] float32

 private:
  template <typename Offset>
  mx::array rotate(const mx::array& x, const Offset& offset);
};

// YaRN: blends interpolated and extrapolated frequencies over a correction range and scales
// the rotated features by mscale.
class YarnRoPE : public nn::RoPELayer {
 public:
  // mscale is derived from the scaling factor, mscale and mscaleAllDim, unless attentionFactor
  // is given: then it is that factor. truncate false leaves the correction range unrounded. Throws
  // ModelFactoryError for an odd dimension count or a correction range that is not finite
  // (non-positive betas or original maximum).
  explicit YarnRoPE(int dimensions, bool traditional = false, int maxPositionEmbeddings = 2048,
                    float base = 10000.0f, float scalingFactor = 1.0f,
                    int originalMaxPositionEmbeddings = 4096, float betaFast = 32.0f,
                    float betaSlow = 1.0f, float mscale = 1.0f, float mscaleAllDim = 0.0f,
                    std::optional<float> attentionFactor = std::nullopt, bool truncate = true);

  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;

  int dimensions;
  bool traditional;
  float mscale;     // applied to the rotated features before the rotation
  mx::array freqs;  // [dimensions / 2] float32

 private:
  mx::array scaled(const mx::array& x) const;
};

// Dynamic NTK scaling by alpha: base × alpha^(d / (d - 2)).
class DynamicNTKAlphaRoPE : public nn::RoPELayer {
 public:
  // Throws ModelFactoryError for an odd dimension count.
  DynamicNTKAlphaRoPE(int dimensions, float base = 10000.0f, float scalingAlpha = 1.0f,
                      bool traditional = false);

  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;

  int dimensions;
  bool traditional;
  mx::array freqs;  // [dimensions / 2] float32
};

// Dynamic NTK scaling as transformers computes it: once a call reaches n positions (offset plus
// new positions) beyond maxPositionEmbeddings, the base grows to
// base × (factor × n / max − (factor − 1))^(dims / (dims − 2)); positions are multiplied by scale.
class DynamicNTKRoPE : public nn::RoPELayer {
 public:
  DynamicNTKRoPE(int dims, int maxPositionEmbeddings, bool traditional, float originalBase,
                 float factor, float scale = 1.0f);
  // x [..., L, dims].
  mx::array operator()(const mx::array& x, int offset) override;
  // The largest offset stands for the batch.
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;
  float base(int positions) const;

  int dims;
  int maxPositionEmbeddings;
  bool traditional;
  float originalBase;
  float factor;
  float scale;
};

// LongRoPE ("su" scaling): the short factors times the base frequencies while a call reaches no
// more than originalMaxPositionEmbeddings positions (offset plus new positions; the largest
// offset for a batch), the long factors past them, as transformers switches; the rotated
// features are scaled by the magnitude of the side the call is on.
class SuScaledRoPE : public nn::RoPELayer {
 public:
  // shortFactor and longFactor hold dimensions / 2 values (or one). One magnitude given stands
  // for both sides; without either both are sqrt(1 + ln(max / original) / ln(original)), 1 when
  // max is at most original. Throws ModelFactoryError for an odd dimension count, a factor list
  // of another length, or (without magnitudes) an original maximum of 1 or less, whose scale is
  // not finite.
  SuScaledRoPE(int dimensions, float base = 10000.0f, int maxPositionEmbeddings = 131072,
               int originalMaxPositionEmbeddings = 4096, std::vector<float> shortFactor = {1.0f},
               std::vector<float> longFactor = {1.0f},
               std::optional<float> shortMScale = std::nullopt,
               std::optional<float> longMScale = std::nullopt);

  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;

  int dimensions;
  int originalMaxPositionEmbeddings;
  mx::array freqs;       // [dimensions / 2] float32, of the long factors
  mx::array shortFreqs;  // [dimensions / 2] float32, of the short factors
  float scale;           // applied to the rotated features past the original context
  float shortScale;      // applied to them within it

 private:
  template <typename Offset>
  mx::array rotate(const mx::array& x, const Offset& offset, int positions) const;
};

}  // namespace VantrelCommon
