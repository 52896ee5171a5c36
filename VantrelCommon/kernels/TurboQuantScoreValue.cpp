/*
 * Scores packed keys against query rows, and sums packed values by weight, decoding one vector at
 * a time into a scratch buffer instead of unpacking the cache. Both entry points pass their shapes
 * through the same geometry check, which stops on a mismatch, then hand launchTurboKernel a
 * callback that works on raw pointers. The float inputs are cast to float32 beforehand because the
 * callback reads them as float. Scoring divides its work by row and token block, summing by whole
 * rows.
 */
#include "VantrelCommon/kernels/TurboQuantScoreValue.h"

#include <mlx/ops.h>

#include <string>
#include <vector>

#include "VantrelCommon/kernels/TurboQuantKernel.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Plain numbers only, so the callbacks can capture it by value. stride is the token capacity of a
// KV row and may exceed tokenCount.
struct CodeGeometry {
  int qRows, tokenCount, stride, repeat, chunk, bits, dim, packedWidth;
  // With chunk 4 and repeat 2, rows 0 to 7 read KV row 0, and row 9 gives 9 / 4 = 2, then 2 / 2 =
  // 1.
  int kvOf(int q) const { return (q / chunk) / repeat; }
};

CodeGeometry geometry(const char* kernel, const mx::array& rowsArray, const mx::array& packed,
                      const mx::array& norms, int tokenCount, int repeat, int chunk, int bits,
                      int dim) {
  const int packedWidth = turboPackedWidth(dim, bits);
  // The rank tests come before the shape reads they guard. The last test keeps kvOf inside the
  // codes: 2 KV rows with repeat 2 and chunk 4 serve at most 16 rows. It multiplies in 64 bits so
  // that a large product cannot wrap.
  if (packed.ndim() != 3 || packed.shape(2) != packedWidth || packed.shape(1) < tokenCount ||
      norms.ndim() != 2 || norms.shape(0) != packed.shape(0) || norms.shape(1) != packed.shape(1) ||
      repeat < 1 || chunk < 1 || rowsArray.ndim() != 2 ||
      int64_t{packed.shape(0)} * repeat * chunk < rowsArray.shape(0)) {
    runtime::fatal(std::string(kernel) + ": codes, norms and rows do not agree");
  }
  checkTurboKernelParams(kernel, {tokenCount, repeat, chunk, int64_t{dim} * bits});
  return {rowsArray.shape(0), tokenCount, packed.shape(1), repeat, chunk, bits, dim, packedWidth};
}

}  // namespace

mx::array turboScore(const mx::array& qRot, const mx::array& packed, const mx::array& norms,
                     const mx::array& codebook, int tokenCount, int repeatCount, int chunkLen,
                     int bits, int dim) {
  const auto g =
      geometry("turbo_score", qRot, packed, norms, tokenCount, repeatCount, chunkLen, bits, dim);
  auto name = turboKernelName("turbo_score_", {std::to_string(bits), std::to_string(dim)});
  return launchTurboKernel(
      name,
      {mx::astype(qRot, mx::float32), packed, mx::astype(norms, mx::float32),
       mx::astype(codebook, mx::float32)},
      {{g.qRows, tokenCount}}, {mx::float32},
      [g](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
        const float* q = in[0].data<float>();
        const uint32_t* codes = in[1].data<uint32_t>();
        const float* n = in[2].data<float>();
        const float* cb = in[3].data<float>();
        float* scores = out[0].data<float>();
        const int T = g.tokenCount;
        // One unit per (query row, 64 tokens).
        const int chunks = (T + 63) / 64;
        // With T = 100 there are 2 blocks per row, so unit 5 is row 2 from token 64, and its loop
        // ends at 99. Blocks let even a single query row be divided.
        turboParallelFor(
            static_cast<std::size_t>(g.qRows) * chunks, 4, [&](std::size_t begin, std::size_t end) {
              // Allocated per range, so concurrent ranges never share a scratch vector.
              std::vector<float> key(g.dim);
              for (std::size_t unit = begin; unit < end; ++unit) {
                const int row = static_cast<int>(unit / chunks);
                const int t0 = static_cast<int>(unit % chunks) * 64;
                const int kv = g.kvOf(row);
                const float* qr = q + static_cast<std::size_t>(row) * g.dim;
                for (int t = t0; t < T && t < t0 + 64; ++t) {
                  // Steps by stride, not T: with stride 256, token 3 of KV row 1 is vector 259
                  // however few tokens are in use.
                  const std::size_t v = static_cast<std::size_t>(kv) * g.stride + t;
                  decodeTurboVector(codes + v * g.packedWidth, g.dim, g.bits, cb, key.data());
                  float acc = 0.0f;
                  for (int d = 0; d < g.dim; ++d) acc += qr[d] * key[d];
                  // A unit writes only its own row and tokens, so no locking is needed.
                  scores[static_cast<std::size_t>(row) * T + t] = acc * n[v];
                }
              }
            });
      })[0];
}

mx::array turboValue(const mx::array& weights, const mx::array& packed, const mx::array& norms,
                     const mx::array& codebook, int tokenCount, int repeatCount, int chunkLen,
                     int bits, int dim) {
  const auto g =
      geometry("turbo_value", weights, packed, norms, tokenCount, repeatCount, chunkLen, bits, dim);
  // The callback steps through weights by T per row, and geometry has checked only their rank and
  // row count.
  if (weights.shape(1) != tokenCount) runtime::fatal("turbo_value: weights must be [QRows, T]");
  auto name = turboKernelName("turbo_value_", {std::to_string(bits), std::to_string(dim)});
  return launchTurboKernel(
      name,
      {mx::astype(weights, mx::float32), packed, mx::astype(norms, mx::float32),
       mx::astype(codebook, mx::float32)},
      {{g.qRows, dim}}, {mx::float32},
      [g](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
        const float* w = in[0].data<float>();
        const uint32_t* codes = in[1].data<uint32_t>();
        const float* n = in[2].data<float>();
        const float* cb = in[3].data<float>();
        float* output = out[0].data<float>();
        const int T = g.tokenCount;
        // Split by whole rows because all tokens of a row add into the same output; dividing them
        // would race.
        turboParallelFor(g.qRows, 1, [&](std::size_t begin, std::size_t end) {
          std::vector<float> value(g.dim);
          for (std::size_t row = begin; row < end; ++row) {
            const int kv = g.kvOf(static_cast<int>(row));
            float* o = output + row * g.dim;
            // The sum accumulates in place, so it must start at zero; a row whose weights are all
            // skipped stays zero.
            for (int d = 0; d < g.dim; ++d) o[d] = 0.0f;
            const float* wr = w + row * T;
            for (int t = 0; t < T; ++t) {
              // Saves the decode for negligible weights. Negative weights also fall below the
              // threshold and contribute nothing.
              if (wr[t] < 1e-6f) continue;
              const std::size_t v = static_cast<std::size_t>(kv) * g.stride + t;
              decodeTurboVector(codes + v * g.packedWidth, g.dim, g.bits, cb, value.data());
              const float scale = wr[t] * n[v];
              for (int d = 0; d < g.dim; ++d) o[d] += scale * value[d];
            }
          }
        });
      })[0];
}

}  // namespace VantrelCommon
