/*
 * Computes softmax attention over compressed keys and values, decoding one token vector at a time
 * instead of the whole cache. Pass 1 cuts the tokens into blocks and gives each query row and
 * block a partial: the weighted value sum o, the largest score m and the weight sum l. Pass 2
 * merges a row's partials in block order, divides by l and can rotate the result back. The
 * planning functions choose block size, kernel names and whether a single pass does both jobs. The
 * raw and affine key functions stop after pass 1 and return partials that turboFlashPass2 can
 * finish.
 */
#include "VantrelCommon/kernels/TurboQuantFlash.h"

#include <mlx/ops.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "VantrelCommon/kernels/CpuKernelDispatch.h"
#include "VantrelCommon/kernels/TurboQuantKernel.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Stands for "no token seen yet" in m and for a masked score; exp of it is 0, so it adds no
// weight.
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// Codebook codes of one stream: decode writes codebook[index] and returns the vector's norm.
struct CodebookSource {
  const uint32_t* packed;
  const float* norms;
  const float* codebook;
  // stride is the number of token slots per KV row in the storage, which may exceed the number of
  // tokens in use. Stepping by the token count instead would read the wrong rows from the second
  // KV row on.
  int bits, packedWidth, stride, dim;
  // The norm is returned and not multiplied in, so a key's score needs one extra multiplication
  // instead of dim of them.
  float decode(int kv, int t, float* out) const {
    // The cast comes first so that the index is computed in size_t. KV row 2 with stride 512 and
    // token 5 is vector 1029, which starts at word 16464 when a vector takes 16 words.
    const std::size_t v = static_cast<std::size_t>(kv) * stride + t;
    decodeTurboVector(packed + v * packedWidth, dim, bits, codebook, out);
    return norms[v];
  }
};

// Keys score against the decoded vector times their norm; values are the decoded vector
// scaled by it.
using CodebookKeySource = CodebookSource;

// Unlike keys, values have the norm multiplied into every coordinate, because the decoded vector
// itself is summed into the output.
struct ValueSource {
  CodebookSource codes;
  int dim;
  void decode(int kv, int t, float* out) const {
    const float n = codes.decode(kv, t, out);
    for (int d = 0; d < dim; ++d) out[d] *= n;
  }
};

// Uncompressed keys of floating type KT, widened to float one vector at a time. The factor
// returned is 1, so flashBlock treats them like any other key source.
template <class KT>
struct RawKeySource {
  const KT* keys;
  int stride, dim;
  float decode(int kv, int t, float* out) const {
    const KT* k = keys + (static_cast<std::size_t>(kv) * stride + t) * dim;
    for (int d = 0; d < dim; ++d) out[d] = static_cast<float>(k[d]);
    return 1.0f;
  }
};

// Keys stored as 8-bit codes, four to a word with the lowest byte first, where each group of
// coordinates shares one scale and one bias. With dim 128 and group 64 a vector takes 32 words and
// 2 scales; coordinate 70 is byte 2 of word 17 and uses scale 1.
template <class ST, class BT>
struct AffineKeySource {
  const uint32_t* words;
  const ST* scales;
  const BT* biases;
  int stride, dim, group;
  float decode(int kv, int t, float* out) const {
    const std::size_t v = static_cast<std::size_t>(kv) * stride + t;
    const uint32_t* w = words + v * (dim / 4);
    const ST* s = scales + v * (dim / group);
    const BT* b = biases + v * (dim / group);
    for (int g = 0; g < dim / group; ++g) {
      const float scale = static_cast<float>(s[g]);
      const float bias = static_cast<float>(b[g]);
      for (int d = g * group; d < (g + 1) * group; d += 4) {
        const uint32_t word = w[d >> 2];
        // A code c stands for scale · c + bias: code 200 with scale 0.01 and bias -1 decodes to 1.
        out[d] = scale * static_cast<float>(word & 0xffu) + bias;
        out[d + 1] = scale * static_cast<float>((word >> 8) & 0xffu) + bias;
        out[d + 2] = scale * static_cast<float>((word >> 16) & 0xffu) + bias;
        out[d + 3] = scale * static_cast<float>(word >> 24) + bias;
      }
    }
    // Scale and bias already restored the key's full length, so no further factor applies.
    return 1.0f;
  }
};

// A dot product in eight running sums (so that the compiler can keep them in vector lanes).
inline float dot(const float* a, const float* b, int n) {
  float acc[8] = {};
  int d = 0;
  for (; d + 8 <= n; d += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += a[d + j] * b[d + j];
  }
  // The eight sums are combined in a fixed pairwise order, then leftover coordinates are added one
  // by one: for n 20, two rounds of eight and a tail of four.
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; d < n; ++d) sum += a[d] * b[d];
  return sum;
}

// Working buffers for flashBlock, owned by one parallel range so that threads never share them.
// scores must hold rows · blockSize entries for the largest row group and block it will meet.
struct BlockScratch {
  std::vector<float> key, value, scores;
  BlockScratch(int dim, int rows, int blockSize)
      : key(dim), value(dim), scores(static_cast<std::size_t>(rows) * blockSize) {}
};

// Tokens [start, end) of one KV row for `rows` query rows: o (unnormalised, against m), m and l
// per row. A row sees token t only when t <= bounds[r] (no bounds: every token).
template <class Keys>
void flashBlock(const Keys& keys, const ValueSource& values, const float* q, int rows, int kv,
                int start, int end, const int* bounds, float* o, float* m, float* l,
                BlockScratch& scratch) {
  const int dim = values.dim;
  // Scores are laid out with n entries per row, not blockSize, so a short last block uses just the
  // front of the buffer. All loops below must keep this same stride.
  const int n = end - start;
  float* scores = scratch.scores.data();
  for (int t = start; t < end; ++t) {
    // Decoding is the costly step, so each key is decoded once and scored against all rows before
    // moving on.
    const float factor = keys.decode(kv, t, scratch.key.data());
    for (int r = 0; r < rows; ++r) {
      float& s = scores[static_cast<std::size_t>(r) * n + (t - start)];
      // A masked token still needs an entry, since the buffer holds values from earlier blocks.
      // Negative infinity never raises the maximum and turns into weight 0 below.
      if (bounds != nullptr && t > bounds[r]) {
        s = kNegativeInfinity;
        continue;
      }
      s = dot(q + static_cast<std::size_t>(r) * dim, scratch.key.data(), dim) * factor;
    }
  }
  for (int r = 0; r < rows; ++r) {
    float* s = scores + static_cast<std::size_t>(r) * n;
    // Weights are taken relative to the block's largest score, which keeps exp at most 1. Scores
    // 100 and 98 become 1 and about 0.135, so m is 100 and l about 1.135, whereas exp(100) would
    // overflow a float.
    float best = kNegativeInfinity;
    for (int i = 0; i < n; ++i) best = std::max(best, s[i]);
    m[r] = best;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
      // When every token of the block is masked for this row, s[i] - best would be infinity minus
      // infinity, a NaN. Zero weights leave l at 0 instead, which mergeBlock reads as an empty
      // block.
      s[i] = best == kNegativeInfinity ? 0.0f : std::exp(s[i] - best);
      sum += s[i];
    }
    l[r] = sum;
    // o is added to below and the caller reuses its buffer from block to block, so it has to start
    // at zero.
    std::fill(o + static_cast<std::size_t>(r) * dim, o + static_cast<std::size_t>(r + 1) * dim,
              0.0f);
  }
  // Scores now hold weights. A value is decoded when at least one row gives it a positive weight;
  // tokens masked for all rows, or so far below the maximum that exp underflowed to 0, cost no
  // decoding.
  for (int t = start; t < end; ++t) {
    bool used = false;
    for (int r = 0; r < rows && !used; ++r)
      used = scores[static_cast<std::size_t>(r) * n + (t - start)] > 0.0f;
    if (!used) continue;
    values.decode(kv, t, scratch.value.data());
    for (int r = 0; r < rows; ++r) {
      const float p = scores[static_cast<std::size_t>(r) * n + (t - start)];
      if (p <= 0.0f) continue;
      float* orow = o + static_cast<std::size_t>(r) * dim;
      // The sum stays undivided by l, because blocks can be merged exactly only while their sums
      // and weights are kept apart.
      for (int d = 0; d < dim; ++d) orow[d] += p * scratch.value[d];
    }
  }
}

// Sizes shared by all pass-1 forms. repeat · chunkLen consecutive query rows use the same KV row,
// and blockSize with numBlocks splits the tokens. queryOffset matters just when causal is set.
struct Pass1Geometry {
  int qRows, tokenCount, repeat, numBlocks, blockSize, chunkLen, queryOffset, dim;
  bool causal;
};

// Every pass-1 form (plain, NR0, causal, raw or affine keys) as one loop over (KV row, block):
// each key and value of the block is decoded once and shared by all query rows of that KV row,
// which is what the NR0 forms do for NR0 rows. The grouping changes no result: every row still
// gets its own scores, bound, maximum, sum and output.
template <class Keys>
void runPass1(const Keys& keys, const ValueSource& values, const float* q, const Pass1Geometry& g,
              float* oPartials, float* mPartials, float* lPartials) {
  // With repeat 4 and chunkLen 2, eight query rows share a KV row, so 32 query rows need 4 KV
  // rows; with 3 blocks each that makes 12 units of parallel work. The division rounds up so that
  // an incomplete last group is still processed.
  const int rowsPerKV = g.repeat * g.chunkLen;
  const int kvRows = (g.qRows + rowsPerKV - 1) / rowsPerKV;
  const std::size_t units = static_cast<std::size_t>(kvRows) * g.numBlocks;
  turboParallelFor(units, 1, [&](std::size_t begin, std::size_t end) {
    BlockScratch scratch(g.dim, rowsPerKV, g.blockSize);
    std::vector<int> bounds(rowsPerKV);
    std::vector<float> o(static_cast<std::size_t>(rowsPerKV) * g.dim);
    std::vector<float> m(rowsPerKV), l(rowsPerKV);
    for (std::size_t unit = begin; unit < end; ++unit) {
      // Units run through all blocks of one KV row before the next: with 3 blocks, unit 7 is KV
      // row 2, block 1.
      const int kv = static_cast<int>(unit / g.numBlocks);
      const int block = static_cast<int>(unit % g.numBlocks);
      const int q0 = kv * rowsPerKV;
      const int rows = std::min(rowsPerKV, g.qRows - q0);
      const int start = block * g.blockSize;
      // The last block may be short: 150 tokens in blocks of 64 end with tokens 128 to 149.
      int stop = std::min(start + g.blockSize, g.tokenCount);
      const int* rowBounds = nullptr;
      bool skipped = false;
      if (g.causal) {
        int largest = 0;
        for (int r = 0; r < rows; ++r) {
          // The row's position within its chunk gives the last token it may see. With queryOffset
          // 100 and chunkLen 4, row 5 is position 1 and sees tokens 0 to 101.
          bounds[r] = g.queryOffset + (q0 + r) % g.chunkLen;
          largest = std::max(largest, bounds[r]);
        }
        // If the block begins after the furthest bound, no row of the group can see it. Otherwise
        // the end is cut to that bound, so keys beyond it are never decoded; rows with a smaller
        // bound are masked token by token in flashBlock.
        skipped = start > largest;
        stop = std::min(stop, largest + 1);
        rowBounds = bounds.data();
      }
      if (skipped || start >= stop) {
        // The buffers still hold the previous unit's results, so an empty block has to write its
        // own: zero weight and a maximum of negative infinity, which pass 2 skips.
        std::fill(o.begin(), o.end(), 0.0f);
        std::fill(m.begin(), m.end(), kNegativeInfinity);
        std::fill(l.begin(), l.end(), 0.0f);
      } else {
        flashBlock(keys, values, q + static_cast<std::size_t>(q0) * g.dim, rows, kv, start, stop,
                   rowBounds, o.data(), m.data(), l.data(), scratch);
      }
      for (int r = 0; r < rows; ++r) {
        // Partials are ordered by query row, then block: with 3 blocks, row 9 and block 2 go to
        // slot 29. Each unit owns its own pairs of row and block, so parallel ranges never write
        // the same slot.
        const std::size_t row = static_cast<std::size_t>(q0 + r);
        std::copy(o.begin() + static_cast<std::ptrdiff_t>(r) * g.dim,
                  o.begin() + static_cast<std::ptrdiff_t>(r + 1) * g.dim,
                  oPartials + (row * g.numBlocks + block) * g.dim);
        mPartials[row * g.numBlocks + block] = m[r];
        lPartials[row * g.numBlocks + block] = l[r];
      }
    }
  });
}

// y [dim] times rotation [dim, dim] into out.
void rotateRow(const float* y, const float* rotation, int dim, float* out) {
  // Adds up rotation rows weighted by y, which reads the matrix in memory order. This multiplies
  // by the transpose of the matrix as the dense encoder applies it, so an orthogonal rotation is
  // undone.
  std::fill(out, out + dim, 0.0f);
  for (int j = 0; j < dim; ++j) {
    const float yj = y[j];
    const float* r = rotation + static_cast<std::size_t>(j) * dim;
    for (int d = 0; d < dim; ++d) out[d] += yj * r[d];
  }
}

// Merges block b's (o, m, l) into the running (o, m, l) of one row.
void mergeBlock(float* o, float& m, float& l, const float* ob, float mb, float lb, int dim) {
  // An empty block changes nothing. Returning here also prevents a NaN when both maxima are
  // negative infinity.
  if (lb == 0.0f) return;
  // Both sides are rescaled to the larger maximum. Merging m 5, l 2 with mb 7, lb 1 gives alpha of
  // about 0.135 and beta 1, so l becomes about 1.27 and m 7. For the first block that holds
  // weight, m is negative infinity, alpha is 0 and the block is simply taken over.
  const float next = std::max(m, mb);
  const float alpha = std::exp(m - next);
  const float beta = std::exp(mb - next);
  for (int d = 0; d < dim; ++d) o[d] = o[d] * alpha + ob[d] * beta;
  l = l * alpha + lb * beta;
  m = next;
}

// Completes the softmax: o and l carry the same factor exp(-m), so it cancels in the division and
// m is not needed. A row that saw no token has l 0 and gets zeros instead of a NaN. o is
// overwritten on the way, so it must be scratch.
void finishRow(float* o, float l, const float* rotation, int dim, float* out) {
  const float inv = l > 0.0f ? 1.0f / l : 0.0f;
  for (int d = 0; d < dim; ++d) o[d] *= inv;
  if (rotation != nullptr) {
    rotateRow(o, rotation, dim, out);
  } else {
    std::copy(o, o + dim, out);
  }
}

// Stops the process unless the codes have the packed width for dim, room for tokenCount tokens per
// KV row, one norm per vector and a codebook of exactly 2^bits entries, such as 16 for 4 bits. The
// decoders index by these sizes without further checks.
void checkCodes(const char* kernel, const TurboCodes& codes, int tokenCount, int dim) {
  const int packedWidth = turboPackedWidth(dim, codes.bits);
  if (codes.packed.ndim() != 3 || codes.packed.shape(2) != packedWidth ||
      codes.packed.shape(1) < tokenCount || codes.norms.ndim() != 2 ||
      codes.norms.shape(0) != codes.packed.shape(0) ||
      codes.norms.shape(1) != codes.packed.shape(1) || codes.bits < 1 || codes.bits > 8 ||
      codes.codebook.size() != (std::size_t{1} << codes.bits)) {
    runtime::fatal(std::string(kernel) + ": codes, norms and codebook do not agree");
  }
}

// Reads packed codes, norms and codebook from three consecutive inputs starting at first, the
// order valueInputs produces. The result points into those arrays and must not outlive them.
ValueSource valueSource(const std::vector<mx::array>& in, std::size_t first, int bits, int dim) {
  const CodebookSource codes{in[first].data<uint32_t>(),
                             in[first + 1].data<float>(),
                             in[first + 2].data<float>(),
                             bits,
                             turboPackedWidth(dim, bits),
                             in[first].shape(1),
                             dim};
  return {codes, dim};
}

std::vector<mx::array> valueInputs(const TurboCodes& values) {
  return {values.packed, mx::astype(values.norms, mx::float32),
          mx::astype(values.codebook, mx::float32)};
}

std::string text(int value) {
  return std::to_string(value);
}

TurboFlashPartials partialsOf(std::vector<mx::array> outputs) {
  return {outputs[0], outputs[1], outputs[2]};
}

// Products are formed in 64 bits because runPass1's outputs hold qRows · numBlocks · dim floats:
// 4096 rows, 4096 blocks and dim 128 make 2^31, one more than an int holds. repeat and chunkLen
// must be at least 1, since row grouping divides by them.
void checkFlashParams(const char* kernel, int qRows, int tokenCount, int repeat, int numBlocks,
                      int chunkLen, int queryOffset, int dim) {
  checkTurboKernelParams(kernel, {tokenCount, repeat, numBlocks, chunkLen, queryOffset,
                                  int64_t{qRows} * numBlocks, int64_t{qRows} * numBlocks * dim});
  if (int64_t{qRows} * numBlocks * dim > std::numeric_limits<int32_t>::max() || repeat < 1 ||
      chunkLen < 1) {
    runtime::fatal(std::string(kernel) + ": sizes overflow");
  }
}

// Pass 1 for keys and values that are both codebook-coded, shared by the plain and causal entry
// points. The geometry decides the masking; the name is passed through to the launch and used in
// error messages.
TurboFlashPartials codebookPass1(const mx::array& qRot, const TurboCodes& keys,
                                 const TurboCodes& values, const Pass1Geometry& g,
                                 const std::string& name) {
  checkCodes(name.c_str(), keys, g.tokenCount, g.dim);
  checkCodes(name.c_str(), values, g.tokenCount, g.dim);
  checkFlashParams(name.c_str(), g.qRows, g.tokenCount, g.repeat, g.numBlocks, g.chunkLen,
                   g.queryOffset, g.dim);
  std::vector<mx::array> inputs = {mx::astype(qRot, mx::float32), keys.packed,
                                   mx::astype(keys.norms, mx::float32),
                                   mx::astype(keys.codebook, mx::float32)};
  // The query and three key arrays fill inputs 0 to 3, so the values start at 4, the index handed
  // to valueSource in the lambda.
  for (auto& a : valueInputs(values)) inputs.push_back(a);
  const int keyBits = keys.bits;
  const int valueBits = values.bits;
  return partialsOf(launchTurboKernel(
      name, std::move(inputs),
      {{g.qRows * g.numBlocks, g.dim}, {g.qRows, g.numBlocks}, {g.qRows, g.numBlocks}},
      {mx::float32, mx::float32, mx::float32},
      [g, keyBits, valueBits](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
        CodebookKeySource source{in[1].data<uint32_t>(),
                                 in[2].data<float>(),
                                 in[3].data<float>(),
                                 keyBits,
                                 turboPackedWidth(g.dim, keyBits),
                                 in[1].shape(1),
                                 g.dim};
        runPass1(source, valueSource(in, 4, valueBits, g.dim), in[0].data<float>(), g,
                 out[0].data<float>(), out[1].data<float>(), out[2].data<float>());
      }));
}

}  // namespace

// Accepts a whole string holding a positive power of two that fits an int, with an optional plus
// sign. "8" and "+4" give 8 and 4; "6", "-4", "4x", a lone sign and an empty string give no value.
std::optional<int> parseTurboFlashNR0(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') return std::nullopt;
  int64_t value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
    // Checked after every digit, so value stays below 2^31 before the next multiplication and the
    // 64-bit arithmetic cannot overflow, however long the string is.
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  if (negative || value < 1 || (value & (value - 1)) != 0) return std::nullopt;
  return static_cast<int>(value);
}

// The environment is read once, on the first call; the static keeps that answer, so later changes
// to the variable have no effect in this process.
std::optional<int> turboFlashNR0Override() {
  static const std::optional<int> value = parseTurboFlashNR0(std::getenv("TURBO_FLASH_NR0"));
  return value;
}

TurboFlashPlan planTurboFlashAttention(int qRows, int tokenCount, int repeatCount, int keyBits,
                                       int valueBits, int dim, bool rotateBack,
                                       std::optional<int> blockSize, TurboFlashSinglePassMode mode,
                                       std::optional<int> nr0, std::optional<int> nr0Override) {
  TurboFlashPlan plan;
  // An explicit block size asks for the two-pass form and rules out the single pass, as do bit
  // widths outside 2 to 4 and dim above 256.
  const bool eligible = !blockSize && tokenCount >= 1 && dim >= 1 && dim <= 256 && keyBits >= 2 &&
                        keyBits <= 4 && valueBits >= 2 && valueBits <= 4;
  // whenEligible takes the single pass at any token count, automatic just up to 128 tokens, and
  // any other mode never does.
  const bool single =
      mode == TurboFlashSinglePassMode::whenEligible
          ? eligible
          : mode == TurboFlashSinglePassMode::automatic && eligible && tokenCount <= 128;
  if (single) {
    plan.singlePass = true;
    plan.pass1 = turboKernelName("turbo_flash_single_", {text(keyBits), text(valueBits), text(dim),
                                                         rotateBack ? "true" : "false"});
    return plan;
  }
  plan.blockSize = blockSize.value_or(64);
  if (plan.blockSize <= 0) runtime::fatal("turbo flash attention: block size must be positive");
  // Rounds up, so 150 tokens in blocks of 64 need 3 blocks.
  plan.numBlocks = (tokenCount + plan.blockSize - 1) / plan.blockSize;
  // The caller's nr0 wins over the environment override, and both win over the default of 2. With
  // neither given, one range of token counts, query rows and dims drops to 1, which selects the
  // ungrouped kernel.
  int rows = 2;
  if (nr0) {
    rows = *nr0;
  } else if (nr0Override) {
    rows = *nr0Override;
  } else if (tokenCount >= 129 && tokenCount <= 256 && qRows >= 16 && qRows <= 32 &&
             (dim == 64 || dim == 128)) {
    rows = 1;
  }
  // Grouped rows share one KV row, so the group size must divide both qRows and repeatCount; a
  // group would otherwise straddle two KV rows. With repeatCount 4 and 32 query rows, 2 is
  // accepted; with repeatCount 1 the plan falls back to 1. In this code the choice sets nr0 and
  // the name, while runPass1 groups by KV row either way.
  const bool grouped = rows >= 2 && qRows >= rows && qRows % rows == 0 && repeatCount % rows == 0;
  plan.nr0 = grouped ? rows : 1;
  plan.pass1 =
      grouped ? turboKernelName("turbo_flash_p1_nr0_",
                                {text(keyBits), text(valueBits), text(dim), text(rows)})
              : turboKernelName("turbo_flash_p1_", {text(keyBits), text(valueBits), text(dim)});
  plan.pass2 =
      turboKernelName(rotateBack ? "turbo_flash_p2_fused_" : "turbo_flash_p2_", {text(dim)});
  return plan;
}

// Same block and grouping rules as the plain planner, but with no single-pass form and no
// size-based default: without an override the group size tried is 2.
TurboFlashPlan planTurboFlashAttentionCausal(int qRows, int tokenCount, int repeatCount,
                                             int keyBits, int valueBits, int dim, bool rotateBack,
                                             std::optional<int> blockSize,
                                             std::optional<int> nr0Override) {
  TurboFlashPlan plan;
  plan.blockSize = blockSize.value_or(64);
  if (plan.blockSize <= 0) runtime::fatal("turbo flash attention: block size must be positive");
  plan.numBlocks = (tokenCount + plan.blockSize - 1) / plan.blockSize;
  const int rows = nr0Override.value_or(2);
  const bool grouped = rows >= 2 && qRows >= rows && qRows % rows == 0 && repeatCount % rows == 0;
  plan.nr0 = grouped ? rows : 1;
  plan.pass1 = grouped ? turboKernelName("turbo_flash_p1_nr0_causal_",
                                         {text(keyBits), text(valueBits), text(dim), text(rows)})
                       : turboKernelName("turbo_flash_p1_causal_",
                                         {text(keyBits), text(valueBits), text(dim)});
  plan.pass2 =
      turboKernelName(rotateBack ? "turbo_flash_p2_fused_" : "turbo_flash_p2_", {text(dim)});
  return plan;
}

// Reduces [rows · numBlocks] partials to one vector per row. numBlocks must be the count pass 1
// used, because it is the step from one row's partials to the next. Passing a rotation selects the
// fused form, which rotates the averaged vector back in the same step.
mx::array turboFlashPass2(const TurboFlashPartials& partials, int dim, int numBlocks, int rows,
                          const std::optional<mx::array>& valRotation) {
  checkTurboKernelParams("turbo_flash_p2", {numBlocks, rows});
  const bool fused = valRotation.has_value();
  auto name = turboKernelName(fused ? "turbo_flash_p2_fused_" : "turbo_flash_p2_", {text(dim)});
  std::vector<mx::array> inputs = {partials.o, partials.m, partials.l};
  if (fused) inputs.push_back(mx::astype(*valRotation, mx::float32));
  return launchTurboKernel(
      name, std::move(inputs), {{rows, dim}}, {mx::float32},
      [dim, numBlocks, rows, fused](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
        const float* o = in[0].data<float>();
        const float* m = in[1].data<float>();
        const float* l = in[2].data<float>();
        const float* rotation = fused ? in[3].data<float>() : nullptr;
        float* output = out[0].data<float>();
        turboParallelFor(rows, 1, [&](std::size_t begin, std::size_t end) {
          std::vector<float> acc(dim);
          for (std::size_t row = begin; row < end; ++row) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            // The running state starts as an empty block, so a row whose blocks are all empty ends
            // with l 0 and comes out as zeros.
            float rm = kNegativeInfinity;
            float rl = 0.0f;
            for (int b = 0; b < numBlocks; ++b) {
              const std::size_t at = row * numBlocks + b;
              mergeBlock(acc.data(), rm, rl, o + at * dim, m[at], l[at], dim);
            }
            finishRow(acc.data(), rl, rotation, dim, output + row * dim);
          }
        });
      })[0];
}

// Runs the plan for unmasked attention. The two-pass branch hands over to codebookPass1 and
// turboFlashPass2; the single-pass branch does its own checks and then scores, merges and finishes
// each row inside one kernel, without storing partials.
mx::array turboFlashAttention(const mx::array& qRot, const TurboCodes& keys,
                              const TurboCodes& values, int tokenCount, int repeatCount, int dim,
                              const std::optional<mx::array>& valRotation,
                              std::optional<int> blockSize, TurboFlashSinglePassMode mode,
                              std::optional<int> nr0) {
  const int qRows = qRot.shape(0);
  const auto plan = planTurboFlashAttention(qRows, tokenCount, repeatCount, keys.bits, values.bits,
                                            dim, valRotation.has_value(), blockSize, mode, nr0,
                                            turboFlashNR0Override());
  if (!plan.singlePass) {
    // A chunk length of 1 makes repeatCount query rows share a KV row, matching the division by
    // repeatCount in the single pass. Offset 0 is unused because causal is false.
    Pass1Geometry g{qRows, tokenCount, repeatCount, plan.numBlocks, plan.blockSize,
                    1,     0,          dim,         false};
    auto partials = codebookPass1(qRot, keys, values, g, plan.pass1);
    return turboFlashPass2(partials, dim, plan.numBlocks, qRows, valRotation);
  }
  checkCodes(plan.pass1.c_str(), keys, tokenCount, dim);
  checkCodes(plan.pass1.c_str(), values, tokenCount, dim);
  checkTurboKernelParams(plan.pass1.c_str(), {tokenCount, repeatCount});
  const bool rotate = valRotation.has_value();
  std::vector<mx::array> inputs = {mx::astype(qRot, mx::float32), keys.packed,
                                   mx::astype(keys.norms, mx::float32),
                                   mx::astype(keys.codebook, mx::float32)};
  for (auto& a : valueInputs(values)) inputs.push_back(a);
  // Input 7 exists in both cases so the kernel's input count stays fixed. Without a rotation it is
  // a one-element filler that the lambda never reads.
  inputs.push_back(rotate ? mx::astype(*valRotation, mx::float32) : mx::zeros({1}, mx::float32));
  const int keyBits = keys.bits;
  const int valueBits = values.bits;
  return launchTurboKernel(plan.pass1, std::move(inputs), {{qRows, dim}}, {mx::float32},
                           [qRows, tokenCount, repeatCount, dim, keyBits, valueBits, rotate](
                               const std::vector<mx::array>& in, std::vector<mx::array>& out) {
                             CodebookKeySource source{in[1].data<uint32_t>(),
                                                      in[2].data<float>(),
                                                      in[3].data<float>(),
                                                      keyBits,
                                                      turboPackedWidth(dim, keyBits),
                                                      in[1].shape(1),
                                                      dim};
                             const ValueSource values = valueSource(in, 4, valueBits, dim);
                             const float* q = in[0].data<float>();
                             const float* rotation = rotate ? in[7].data<float>() : nullptr;
                             float* output = out[0].data<float>();
                             // The same block length as the two-pass default. A row therefore goes
                             // through the same flashBlock and mergeBlock steps in the same order
                             // in both forms.
                             constexpr int kBlock = 64;
                             turboParallelFor(qRows, 1, [&](std::size_t begin, std::size_t end) {
                               BlockScratch scratch(dim, 1, kBlock);
                               std::vector<float> acc(dim), ob(dim);
                               for (std::size_t row = begin; row < end; ++row) {
                                 // Consecutive query rows share a KV row: with repeatCount 4, rows
                                 // 4 to 7 read KV row 1.
                                 const int kv = static_cast<int>(row) / repeatCount;
                                 std::fill(acc.begin(), acc.end(), 0.0f);
                                 float rm = kNegativeInfinity;
                                 float rl = 0.0f;
                                 for (int start = 0; start < tokenCount; start += kBlock) {
                                   float mb = 0.0f;
                                   float lb = 0.0f;
                                   // Called with a single row and no bounds, so every token up to
                                   // tokenCount counts. The partial is merged at once, and ob, mb
                                   // and lb are free for the next block.
                                   flashBlock(source, values, q + row * dim, 1, kv, start,
                                              std::min(start + kBlock, tokenCount), nullptr,
                                              ob.data(), &mb, &lb, scratch);
                                   mergeBlock(acc.data(), rm, rl, ob.data(), mb, lb, dim);
                                 }
                                 finishRow(acc.data(), rl, rotation, dim, output + row * dim);
                               }
                             });
                           })[0];
}

// Masked attention, run in two passes for any size. chunkLen is the number of query positions per
// chunk and queryOffset the token index of the first one; together they set each row's last
// visible token in runPass1.
mx::array turboFlashAttentionCausal(const mx::array& qRot, const TurboCodes& keys,
                                    const TurboCodes& values, int tokenCount, int repeatCount,
                                    int dim, int chunkLen, int queryOffset,
                                    const std::optional<mx::array>& valRotation,
                                    std::optional<int> blockSize) {
  const int qRows = qRot.shape(0);
  const auto plan =
      planTurboFlashAttentionCausal(qRows, tokenCount, repeatCount, keys.bits, values.bits, dim,
                                    valRotation.has_value(), blockSize, turboFlashNR0Override());
  Pass1Geometry g{qRows,       tokenCount, repeatCount, plan.numBlocks, plan.blockSize, chunkLen,
                  queryOffset, dim,        true};
  auto partials = codebookPass1(qRot, keys, values, g, plan.pass1);
  return turboFlashPass2(partials, dim, plan.numBlocks, qRows, valRotation);
}

// Pass 1 for keys kept as plain floats and values that are codebook-coded. The block size is fixed
// at 64, so turboFlashPass2 must be given (tokenCount + 63) / 64 blocks to finish the result.
TurboFlashPartials turboFlashPass1RawKeys(const mx::array& qRot, const mx::array& rawKeys,
                                          const TurboCodes& values, int tokenCount, int repeatCount,
                                          int dim) {
  const int qRows = qRot.shape(0);
  const int numBlocks = (tokenCount + 63) / 64;
  const auto name = turboKernelName(
      "turbo_flash_p1_rawk_", {text(values.bits), text(dim), floatingTypeName(rawKeys.dtype())});
  if (rawKeys.ndim() != 3 || rawKeys.shape(2) != dim || rawKeys.shape(1) < tokenCount ||
      rawKeys.shape(0) != values.packed.shape(0)) {
    runtime::fatal(name + ": raw keys do not agree with the values");
  }
  checkCodes(name.c_str(), values, tokenCount, dim);
  checkFlashParams(name.c_str(), qRows, tokenCount, repeatCount, numBlocks, 1, 0, dim);
  Pass1Geometry g{qRows, tokenCount, repeatCount, numBlocks, 64, 1, 0, dim, false};
  std::vector<mx::array> inputs = {mx::astype(qRot, mx::float32), rawKeys};
  // Raw keys take one input slot where coded keys take three, so the values start at input 2.
  for (auto& a : valueInputs(values)) inputs.push_back(a);
  const int valueBits = values.bits;
  const mx::Dtype keyType = rawKeys.dtype();
  return partialsOf(launchTurboKernel(
      name, std::move(inputs), {{qRows * numBlocks, dim}, {qRows, numBlocks}, {qRows, numBlocks}},
      {mx::float32, mx::float32, mx::float32},
      [g, valueBits, keyType](const std::vector<mx::array>& in, std::vector<mx::array>& out) {
        // Raw keys are not converted beforehand; the dispatch supplies a tag of their element
        // type, and RawKeySource widens each vector to float as it is read.
        dispatchFloatingKernel(keyType, "turbo_flash_p1_rawk", [&](auto tag) {
          using KT = decltype(tag);
          RawKeySource<KT> source{in[1].data<KT>(), in[1].shape(1), g.dim};
          runPass1(source, valueSource(in, 2, valueBits, g.dim), in[0].data<float>(), g,
                   out[0].data<float>(), out[1].data<float>(), out[2].data<float>());
        });
      }));
}

// Pass 1 for keys in the 8-bit affine format with codebook-coded values, again in blocks of 64 and
// leaving the merge to turboFlashPass2.
TurboFlashPartials turboFlashPass1AffineKeys(const mx::array& qRot, const mx::array& weights,
                                             const mx::array& scales, const mx::array& biases,
                                             int groupSize, const TurboCodes& values,
                                             int tokenCount, int repeatCount, int dim) {
  const int qRows = qRot.shape(0);
  const int numBlocks = (tokenCount + 63) / 64;
  const auto name = turboKernelName(
      "turbo_flash_p1_affk_", {text(values.bits), text(dim), text(groupSize),
                               floatingTypeName(scales.dtype()), floatingTypeName(biases.dtype())});
  // Four codes fill a word, hence dim / 4 words per key, and each group has one scale and one
  // bias. For dim 128 and groupSize 64 the last axes must be 32 and 2. Weights, scales and values
  // must also agree on the number of KV rows, since one kv index addresses them all.
  if (groupSize < 1 || dim % groupSize != 0 || dim % 4 != 0 || weights.ndim() != 3 ||
      weights.shape(2) != dim / 4 || weights.shape(1) < tokenCount ||
      scales.shape() != biases.shape() || scales.ndim() != 3 ||
      scales.shape(2) != dim / groupSize || scales.shape(1) != weights.shape(1) ||
      scales.shape(0) != weights.shape(0) || weights.shape(0) != values.packed.shape(0)) {
    runtime::fatal(name + ": affine keys do not agree with the values");
  }
  checkCodes(name.c_str(), values, tokenCount, dim);
  checkFlashParams(name.c_str(), qRows, tokenCount, repeatCount, numBlocks, 1, 0, dim);
  Pass1Geometry g{qRows, tokenCount, repeatCount, numBlocks, 64, 1, 0, dim, false};
  std::vector<mx::array> inputs = {mx::astype(qRot, mx::float32), weights, scales, biases};
  for (auto& a : valueInputs(values)) inputs.push_back(a);
  const int valueBits = values.bits;
  const mx::Dtype scaleType = scales.dtype();
  const mx::Dtype biasType = biases.dtype();
  return partialsOf(launchTurboKernel(
      name, std::move(inputs), {{qRows * numBlocks, dim}, {qRows, numBlocks}, {qRows, numBlocks}},
      {mx::float32, mx::float32, mx::float32},
      [g, valueBits, groupSize, scaleType, biasType](const std::vector<mx::array>& in,
                                                     std::vector<mx::array>& out) {
        // Scales and biases may have different floating types, so each gets its own dispatch and
        // the loop is instantiated for the pair.
        dispatchFloatingKernel(scaleType, "turbo_flash_p1_affk", [&](auto scaleTag) {
          dispatchFloatingKernel(biasType, "turbo_flash_p1_affk", [&](auto biasTag) {
            using ST = decltype(scaleTag);
            using BT = decltype(biasTag);
            AffineKeySource<ST, BT> source{in[1].data<uint32_t>(),
                                           in[2].data<ST>(),
                                           in[3].data<BT>(),
                                           in[1].shape(1),
                                           g.dim,
                                           groupSize};
            runPass1(source, valueSource(in, 4, valueBits, g.dim), in[0].data<float>(), g,
                     out[0].data<float>(), out[1].data<float>(), out[2].data<float>());
          });
        });
      }));
}

}  // namespace VantrelCommon
