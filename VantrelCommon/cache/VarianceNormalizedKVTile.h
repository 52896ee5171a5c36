#pragma once

// The quantized tiles of the variance-normalized cache: tileSize consecutive positions whose
// key and value matrices are balanced by Sinkhorn iterations (per-row and per-column deviations
// divided out) before affine quantization. Column scales are stored beside the codes, row scales
// folded into the quantization scales and biases. Keys are quantized transposed (one group per
// coordinate row of tileSize positions), values along their coordinates. Everything here is in
// the Walsh-Hadamard domain of the cache.

#include <mlx/array.h>

#include <tuple>
#include <utility>
#include <vector>

namespace VantrelCommon {

// One tile (4-axis arrays) or n tiles (a tile axis at 2).
struct VarianceNormalizedKVTile {
  mlx::core::array keyWeight;          // uint32 [B, H, Dk, T * kb / 32]
  mlx::core::array keyScales;          // float16 [B, H, Dk, 1]
  mlx::core::array keyBiases;          // float16 [B, H, Dk, 1]
  mlx::core::array keyColumnScales;    // float16 [B, H, 1, T]
  mlx::core::array valueWeight;        // uint32 [B, H, T, Dv * vb / 32]
  mlx::core::array valueScales;        // float16 [B, H, T, Dv / g]
  mlx::core::array valueBiases;        // float16 [B, H, T, Dv / g]
  mlx::core::array valueColumnScales;  // float16 [B, H, 1, Dv]

  std::vector<mlx::core::array> arrays() const;
  static VarianceNormalizedKVTile fromArrays(const std::vector<mlx::core::array>& arrays,
                                             std::size_t first);
};

struct VarianceNormalizedKVSlab {
  VarianceNormalizedKVTile records;  // `count` tiles on axis 2
  int count;
};

struct VarianceNormalizedTileSettings {
  int tileSize;
  int keyBits;
  int valueBits;
  int sinkhornIterations;
};

// (normalised, column scales [..., 1, C], row scales [..., R, 1]), all float32.
std::tuple<mlx::core::array, mlx::core::array, mlx::core::array> sinkhornNormalize(
    const mlx::core::array& x, int iterations);
mlx::core::array tileImbalance(const mlx::core::array& a);
mlx::core::array robustStd(const mlx::core::array& a, int axis);
// Value quantization group of a value head dimension; stops the process without one.
int valueGroupSize(int valueHeadDim);

// keys [B, H, n * T, Dk], values [B, H, n * T, Dv] -> a record of n tiles.
VarianceNormalizedKVTile makeTileRecord(const mlx::core::array& keys,
                                        const mlx::core::array& values,
                                        const VarianceNormalizedTileSettings& settings);
// The same, four heads at a time (evaluated group by group) for five heads or more.
VarianceNormalizedKVTile makeTileRecords(const mlx::core::array& keys,
                                         const mlx::core::array& values,
                                         const VarianceNormalizedTileSettings& settings);
void evaluateTile(const VarianceNormalizedKVTile& tile);
VarianceNormalizedKVTile tileRecord(const VarianceNormalizedKVTile& tiles, int index);
VarianceNormalizedKVTile tileRecords(const VarianceNormalizedKVTile& tiles, int from, int to);
VarianceNormalizedKVTile stackTileRecords(const std::vector<VarianceNormalizedKVTile>& tiles);
VarianceNormalizedKVTile concatenateSlabRecords(const std::vector<VarianceNormalizedKVTile>& slabs);

// (keys [B, H, T, Dk], values [B, H, T, Dv]) in float32.
std::pair<mlx::core::array, mlx::core::array> dequantizeTile(
    const VarianceNormalizedKVTile& tile, const VarianceNormalizedTileSettings& settings);

// queries [B, Hq, L, Dk] -> float32 scores [B, Hq, L, T] or [B, Hq, L, count * T].
mlx::core::array tileScores(const mlx::core::array& queries, const VarianceNormalizedKVTile& tile,
                            float scale, const VarianceNormalizedTileSettings& settings);
mlx::core::array slabScores(const mlx::core::array& queries, const VarianceNormalizedKVTile& slab,
                            int count, float scale, const VarianceNormalizedTileSettings& settings);
// weights [B, Hq, L, T] or [B, Hq, L, count * T] -> float32 [B, Hq, L, Dv].
mlx::core::array tileValues(const mlx::core::array& weights, const VarianceNormalizedKVTile& tile,
                            int queryHeads, const VarianceNormalizedTileSettings& settings);
mlx::core::array slabValues(const mlx::core::array& weights, const VarianceNormalizedKVTile& slab,
                            int count, int queryHeads,
                            const VarianceNormalizedTileSettings& settings);

}  // namespace VantrelCommon
