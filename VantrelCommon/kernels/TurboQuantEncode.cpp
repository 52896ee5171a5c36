/*
 * Turns rows of float vectors into packed codes of 1 to 8 bits plus one norm per row.
 * turboFusedEncode picks between two encoders that normalise and rotate each row themselves, while
 * turboPackScaled takes rows that already went through both steps. All three kernels run
 * checkEncode, name themselves after bits and dim, and hand launchTurboKernel a lambda that works
 * row by row under turboParallelFor, with packRow doing the quantizing. The dense and scaled forms
 * then rebuild the vector from its codes to correct the norm; the Walsh-Hadamard form stores the
 * norm it measured.
 */
#include "VantrelCommon/kernels/TurboQuantEncode.h"

#include <mlx/ops.h>

#include <cmath>
#include <string>
#include <vector>

#include "VantrelCommon/cache/MSECodec.h"
#include "VantrelCommon/kernels/TurboQuantKernel.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// The encode kernels' norm reduction: sums of 32 consecutive coordinates, then those sums in
// order.
float groupedSumOfSquares(const float* v, int dim) {
  // Float addition depends on order, so the grouping is part of the result: with dim 100 the
  // partial sums cover 0-31, 32-63, 64-95 and 96-99, and are then added in that order. A single
  // flat loop could change the last bits of the norm.
  float total = 0.0f;
  for (int g = 0; g < dim; g += 32) {
    float part = 0.0f;
    for (int d = g; d < dim && d < g + 32; ++d) part += v[d] * v[d];
    total += part;
  }
  return total;
}

// Quantizes one row and packs it. The codes also stay unpacked in indices, which needs room for
// dim entries, so callers can look up the codebook without reading the packed words back.
void packRow(const float* values, const float* boundaries, int levels, int dim, int bits,
             uint32_t* words, int packedWidth, std::vector<uint32_t>& indices) {
  // The whole row is cleared before the first code goes in, so nothing left in the output buffer
  // can mix with the codes.
  for (int w = 0; w < packedWidth; ++w) words[w] = 0;
  const uint32_t mask = (1u << bits) - 1u;
  for (int d = 0; d < dim; ++d) {
    // 2^bits levels are separated by one boundary fewer: 4 bits give 16 levels, 15 boundaries and
    // the mask 15. The mask keeps a code from spilling into its neighbour's bits.
    indices[d] = turboBin(values[d], boundaries, levels - 1) & mask;
    packTurboIndex(words, d, bits, indices[d]);
  }
}

// Stops the process on a bad shape or bit count, before shape(0) and 1 << bits are used to size
// anything.
void checkEncode(const char* kernel, const mx::array& input, int bits, int dim) {
  if (input.ndim() != 2 || input.shape(1) != dim || dim < 1 || bits < 1 || bits > 8) {
    runtime::fatal(std::string(kernel) + ": input must be [N, dim] with 1 to 8 bits");
  }
  // Widened to 64 bits before multiplying, so a large dim times bits reaches the check as its true
  // value and not as a wrapped int.
  checkTurboKernelParams(kernel, {int64_t{dim} * bits, input.shape(0)});
}

std::pair<mx::array, mx::array> pair(std::vector<mx::array> outputs) {
  return {outputs[0], outputs[1]};
}

}  // namespace

std::pair<mx::array, mx::array> turboFusedEncode(const mx::array& input, const MSECodec& codec,
                                                 int dim) {
  // Both the flag and the signs are needed for the butterfly; a codec with the flag set but no
  // signs takes the dense rotation.
  if (codec.useWHT && codec.whtSigns) {
    return turboFusedEncodeWHT(input, *codec.whtSigns, codec.boundaries, codec.bits, dim);
  }
  return turboFusedEncodeRotated(input, codec.rotation, codec.boundaries, codec.codebook,
                                 codec.bits, dim);
}

std::pair<mx::array, mx::array> turboFusedEncodeWHT(const mx::array& input, const mx::array& signs,
                                                    const mx::array& boundaries, int bits,
                                                    int dim) {
  checkEncode("turbo_fused_encode_wht", input, bits, dim);
  // The butterfly below doubles its half-width until it reaches dim, so it pairs up all
  // coordinates just for powers of two: 128 & 127 is 0 and passes, 96 & 95 is 64 and stops. dim 0
  // was already refused by checkEncode.
  if ((dim & (dim - 1)) != 0) runtime::fatal("turbo_fused_encode_wht: dim must be a power of two");
  const int n = input.shape(0);
  const int packedWidth = turboPackedWidth(dim, bits);
  const int levels = 1 << bits;
  auto name =
      turboKernelName("turbo_fused_encode_wht_", {std::to_string(bits), std::to_string(dim)});
  // The lambda reads its inputs by position, so this list and the in[...] indices must change
  // together. Sizes are captured by value, leaving no reference to this call's locals.
  return pair(launchTurboKernel(
      name,
      {mx::astype(input, mx::float32), mx::astype(signs, mx::float32),
       mx::astype(boundaries, mx::float32)},
      {{n, packedWidth}, {n}}, {mx::uint32, mx::float32},
      [n, dim, bits, packedWidth, levels](const std::vector<mx::array>& in,
                                          std::vector<mx::array>& out) {
        const float* x = in[0].data<float>();
        const float* sign = in[1].data<float>();
        const float* bounds = in[2].data<float>();
        uint32_t* packed = out[0].data<uint32_t>();
        float* norms = out[1].data<float>();
        const float invSqrtDim = 1.0f / std::sqrt(static_cast<float>(dim));
        // The second argument shrinks as rows get longer: 2048 / 128 gives 16, and the max holds
        // it at 1 once dim exceeds 2048.
        turboParallelFor(n, std::max(1, 2048 / dim), [&](std::size_t begin, std::size_t end) {
          std::vector<float> w(dim);
          std::vector<uint32_t> indices(dim);
          for (std::size_t row = begin; row < end; ++row) {
            const float* v = x + row * dim;
            const float norm = std::sqrt(groupedSumOfSquares(v, dim));
            // A zero or nearly zero row gets the factor 0 instead of a division by almost nothing.
            // It is then encoded as the zero vector, with its measured norm still stored.
            const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
            for (int d = 0; d < dim; ++d) w[d] = v[d] * (inv * sign[d]);
            // In-place Walsh-Hadamard transform, each stage combining entries half apart. For dim
            // 4, [1, 2, 3, 4] becomes [3, -1, 7, -1] at half 1 and [10, -2, -4, 0] at half 2.
            for (int half = 1; half < dim; half *= 2) {
              for (int i = 0; i < dim; i += 2 * half) {
                for (int j = i; j < i + half; ++j) {
                  // Both entries are read before either is written, since the difference still
                  // needs the old w[j].
                  const float a = w[j];
                  const float b = w[j + half];
                  w[j] = a + b;
                  w[j + half] = a - b;
                }
              }
            }
            // The stages together stretch the vector by sqrt(dim). In the example above the
            // squared length went from 30 to 120, and halving gives [5, -1, -2, 0], whose squared
            // length is 30 again.
            for (int d = 0; d < dim; ++d) w[d] *= invSqrtDim;
            packRow(w.data(), bounds, levels, dim, bits, packed + row * packedWidth, packedWidth,
                    indices);
            norms[row] = norm;
          }
        });
      }));
}

std::pair<mx::array, mx::array> turboFusedEncodeRotated(const mx::array& input,
                                                        const mx::array& rotation,
                                                        const mx::array& boundaries,
                                                        const mx::array& codebook, int bits,
                                                        int dim) {
  checkEncode("turbo_fused_encode", input, bits, dim);
  const int n = input.shape(0);
  const int packedWidth = turboPackedWidth(dim, bits);
  const int levels = 1 << bits;
  auto name = turboKernelName("turbo_fused_encode_", {std::to_string(bits), std::to_string(dim)});
  return pair(launchTurboKernel(
      name,
      {mx::astype(input, mx::float32), mx::astype(rotation, mx::float32),
       mx::astype(boundaries, mx::float32), mx::astype(codebook, mx::float32)},
      {{n, packedWidth}, {n}}, {mx::uint32, mx::float32},
      [n, dim, bits, packedWidth, levels](const std::vector<mx::array>& in,
                                          std::vector<mx::array>& out) {
        const float* x = in[0].data<float>();
        const float* rot = in[1].data<float>();
        const float* bounds = in[2].data<float>();
        const float* cb = in[3].data<float>();
        uint32_t* packed = out[0].data<uint32_t>();
        float* norms = out[1].data<float>();
        // The inner max avoids a division by zero for dim below 32, the outer one a zero argument
        // for large dim: dim 16 gives 64, dim 128 gives 16 and dim 4096 gives 1.
        turboParallelFor(n, std::max(1, 64 / std::max(1, dim / 32)),
                         [&](std::size_t begin, std::size_t end) {
                           // Scratch is allocated once per parallel range and reused by its rows;
                           // every entry is overwritten before it is read.
                           std::vector<float> unit(dim), rotated(dim), recon(dim);
                           std::vector<uint32_t> indices(dim);
                           for (std::size_t row = begin; row < end; ++row) {
                             const float* v = x + row * dim;
                             const float norm = std::sqrt(groupedSumOfSquares(v, dim));
                             const float inv = norm > 1e-8f ? 1.0f / norm : 0.0f;
                             for (int d = 0; d < dim; ++d) unit[d] = v[d] * inv;
                             for (int d = 0; d < dim; ++d) {
                               // Coordinate d is the dot product of rotation row d with the unit
                               // vector. rotateRow in the attention code multiplies from the other
                               // side, which undoes this when the matrix is orthogonal.
                               const float* r = rot + static_cast<std::size_t>(d) * dim;
                               float acc = 0.0f;
                               for (int j = 0; j < dim; ++j) acc += r[j] * unit[j];
                               rotated[d] = acc;
                             }
                             packRow(rotated.data(), bounds, levels, dim, bits,
                                     packed + row * packedWidth, packedWidth, indices);
                             // Rebuilds what a decoder will see from the same codes that were just
                             // packed.
                             for (int d = 0; d < dim; ++d) recon[d] = cb[indices[d]];
                             const float r = std::sqrt(groupedSumOfSquares(recon.data(), dim));
                             // Codebook values rarely rebuild a vector of exact length 1, so the
                             // norm absorbs the difference. With norm 10 and a rebuilt length of
                             // 0.8 it stores 12.5, and 0.8 · 12.5 is 10 again. A rebuilt length
                             // near zero keeps the raw norm.
                             norms[row] = r > 1e-8f ? norm / r : norm;
                           }
                         });
      }));
}

// Skips normalising and rotating, so the input norms are taken as given. checkEncode looks at
// rotated alone; the caller supplies N norms, dim scales and the tables that match bits.
std::pair<mx::array, mx::array> turboPackScaled(const mx::array& rotated, const mx::array& norms,
                                                const mx::array& scale, const mx::array& boundaries,
                                                const mx::array& codebook, int bits, int dim) {
  checkEncode("turbo_qpack_scaled", rotated, bits, dim);
  const int n = rotated.shape(0);
  const int packedWidth = turboPackedWidth(dim, bits);
  const int levels = 1 << bits;
  auto name = turboKernelName("turbo_qpack_scaled_", {std::to_string(bits), std::to_string(dim)});
  return pair(launchTurboKernel(
      name,
      {mx::astype(rotated, mx::float32), mx::astype(norms, mx::float32),
       mx::astype(scale, mx::float32), mx::astype(boundaries, mx::float32),
       mx::astype(codebook, mx::float32)},
      {{n, packedWidth}, {n}}, {mx::uint32, mx::float32},
      [n, dim, bits, packedWidth, levels](const std::vector<mx::array>& in,
                                          std::vector<mx::array>& out) {
        const float* x = in[0].data<float>();
        const float* normsIn = in[1].data<float>();
        const float* s = in[2].data<float>();
        const float* bounds = in[3].data<float>();
        const float* cb = in[4].data<float>();
        uint32_t* packed = out[0].data<uint32_t>();
        float* normsOut = out[1].data<float>();
        turboParallelFor(n, std::max(1, 2048 / dim), [&](std::size_t begin, std::size_t end) {
          std::vector<float> calibrated(dim), recon(dim);
          std::vector<uint32_t> indices(dim);
          for (std::size_t row = begin; row < end; ++row) {
            const float* v = x + row * dim;
            // Quantizing happens in scaled coordinates: with scale 2, a value of 0.6 is compared
            // with the boundaries as 0.3.
            for (int d = 0; d < dim; ++d) calibrated[d] = v[d] / s[d];
            packRow(calibrated.data(), bounds, levels, dim, bits, packed + row * packedWidth,
                    packedWidth, indices);
            // The scale goes back in before measuring, because decoding applies it too: if 0.3
            // fell to codebook value 0.25, the rebuilt coordinate is 0.5. Leaving it out would
            // correct the norm against the wrong length.
            for (int d = 0; d < dim; ++d) recon[d] = cb[indices[d]] * s[d];
            const float r = std::sqrt(groupedSumOfSquares(recon.data(), dim));
            normsOut[row] = r > 1e-8f ? normsIn[row] / r : normsIn[row];
          }
        });
      }));
}

}  // namespace VantrelCommon
