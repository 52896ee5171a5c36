#pragma once

// The interface between the array primitives and the instruction-set specific kernel bodies:
// plain argument records and one table of function pointers per instruction set. The bodies
// are compiled once per instruction set with that set's flags, so this header holds nothing
// but data and declarations (no inline code that several instruction sets could instantiate).
//
// Tensors are raw pointers with element strides; the innermost axis is always contiguous.
// Kernels accumulate in float32 and round each result once to the output's type.

#include <cstddef>
#include <cstdint>

namespace cpu_kernels {

enum class ElementType : std::uint8_t { float32, float16, bfloat16 };

// Affine-quantized matrix [rows, columns]: each row a little-endian bit stream of `bits`-bit
// codes, one scale and one bias per `groupSize` consecutive codes of a row; a value is
// scale·code + bias. In the mxfp4 form the codes are 4-bit E2M1 values (a sign bit, two
// exponent bits, one mantissa bit) in groups of 32, each group's scale a byte e standing for
// 2^(e − 127), and there are no biases.
struct QuantizedMatrix {
  const std::uint8_t* codes = nullptr;
  std::int64_t rowBytes = 0;  // bytes from one row's codes to the next
  const void* scales = nullptr;
  const void* biases = nullptr;  // null in products: signed codes, bias −2^(bits−1)·scale
  ElementType scaleType = ElementType::float32;
  std::int64_t groupStride = 0;  // elements from one row's scales to the next
  std::int64_t biasStride = 0;   // elements from one row's biases to the next
  int bits = 4;
  int groupSize = 64;
  bool mxfp4 = false;
};

// A matrix added to a product's output: addend[m, n] at data + m·stride + n.
struct Addend {
  const void* data = nullptr;  // null: nothing added
  ElementType type = ElementType::float32;
  std::int64_t stride = 0;
};

// Where a product's y[m, n] goes: out[m·stride + n] in its type, after bias[n] (if any) and
// residual[m, n] (if any) are added.
struct ProductOutput {
  void* data = nullptr;
  ElementType type = ElementType::float32;
  std::int64_t stride = 0;
  const void* bias = nullptr;  // [N] or null
  ElementType biasType = ElementType::float32;
  Addend residual;
};

// y[m, n] = Σk x[m, k]·W[n, k] for a few rows m, over rows n of a quantized W.
// x is prepared by prepareQuantizedInput (float32, reordered for the code width), or for the
// integer route by prepareIntegerInput: then the codes of W meet x's 8-bit codes in integer
// multiply-adds, and x's float rows are not read.
struct QuantizedVectorProduct {
  QuantizedMatrix w;
  int K = 0;
  int M = 0;                     // 1 ... maxVectorRows
  const float* x = nullptr;      // [M, K] prepared
  const float* xSums = nullptr;  // [M, K / groupSize] sums of each group of x
  // The integer route: null, or x as int8 codes [M, K] in blocks of kIntegerBlock, each run
  // of kIntegerScaleRun codes (in the block's order) x ≈ scale·code.
  const std::int8_t* xCodes = nullptr;
  const float* xScales = nullptr;  // [M, K / kIntegerScaleRun]
  ProductOutput out;
};

// The elements of x whose codes the integer route orders for one vector of W's codes, and the
// runs of them that share one scale: one scale per 32-bit lane of the integer sums, which
// costs the products nothing over one scale per block and keeps an outlier of x from
// coarsening more than its three neighbours.
inline constexpr int kIntegerBlock = 32;
inline constexpr int kIntegerScaleRun = 4;

// Dense float matrix [rows, columns] with a row stride in elements.
struct DenseMatrix {
  const void* data = nullptr;
  ElementType type = ElementType::float32;
  std::int64_t rowStride = 0;
};

// y[m, n] = Σk x[m, k]·W[n, k] for a few rows m, over rows n of a dense W.
struct DenseVectorProduct {
  DenseMatrix w;
  int K = 0;
  int M = 0;                 // 1 ... maxVectorRows
  const float* x = nullptr;  // [M, K] float32
  ProductOutput out;
};

// y[m, p + k·Q] = scale·Σc x[m, c]·(code k of w[p, c] − 1) over packed ternary weights: the
// byte w[p, c] holds in bits 2k and 2k + 1 the code (0, 1, 2) of output p + k·Q at column c.
struct TernaryProduct {
  const float* x = nullptr;         // [M, K] float32
  const std::uint8_t* w = nullptr;  // [Q, K]
  int M = 0;
  int K = 0;  // a multiple of 4
  int Q = 0;
  float scale = 1.0f;
  void* out = nullptr;  // [M, 4·Q]
  ElementType outType = ElementType::float32;
};

// Where the right-hand matrix B [K, N] of a blocked product comes from.
enum class PanelSource : std::uint8_t {
  quantizedRows,     // B[k, n] = W[n, k], W quantized [N, K]
  quantizedColumns,  // B[k, n] = W[k, n], W quantized [K, N]
  denseRows,         // B[k, n] = W[n, k], W dense [N, K]
  denseColumns,      // B[k, n] = W[k, n], W dense [K, N]
};

struct PanelMatrix {
  PanelSource source = PanelSource::denseRows;
  QuantizedMatrix quantized;
  DenseMatrix dense;
};

// One tile of C = A·B (+ bias) (+ residual): A and B packed into panels, C written with its
// type; the residual's data points at the tile's first element.
struct TileOutput {
  void* out = nullptr;
  ElementType outType = ElementType::float32;
  std::int64_t outStride = 0;
  const float* bias = nullptr;  // [nr] float32 or null
  Addend residual;
};

// Rows of x normalized over their last axis (rows × D), then multiplied by weight (and, for the
// layer norm, shifted by bias). Row strides in elements.
struct NormRows {
  const void* x = nullptr;
  ElementType xType = ElementType::float32;
  std::int64_t xStride = 0;
  const void* weight = nullptr;  // [D] or null
  const void* bias = nullptr;    // [D] or null (layer norm only)
  ElementType paramType = ElementType::float32;
  void* out = nullptr;
  ElementType outType = ElementType::float32;
  std::int64_t outStride = 0;
  int D = 0;
  float eps = 0.0f;
};

// Rotary embedding of rows: row r sits at position positions[r] (already multiplied by the
// scale); its first `dimensions` features turn by position·inverseFrequencies[i], adjacent
// pairs when traditional, else the two halves; the other features are copied.
struct RotaryRows {
  const void* x = nullptr;
  ElementType type = ElementType::float32;
  const std::int64_t* rowOffsets = nullptr;  // [rows] element offset of each row of x
  void* out = nullptr;
  std::int64_t outStride = 0;
  int D = 0;
  int dimensions = 0;
  bool traditional = false;
  const float* positions = nullptr;           // [rows]
  const float* inverseFrequencies = nullptr;  // [dimensions / 2]
};

enum class Activation : std::uint8_t { silu, gelu, geluTanh, geluFast, relu, sigmoid };

// out = act(x) or, gated, act(x)·up, elementwise over contiguous elements.
struct ActivationSpan {
  const void* x = nullptr;
  const void* up = nullptr;  // null when not gated
  void* out = nullptr;
  ElementType type = ElementType::float32;
  Activation activation = Activation::silu;
};

// Scaled dot-product attention of one group of query rows against keys and values that share
// one key/value head: rows × S scores, softmax in float32, rows × Dv output. Query row r has
// causal position (S − L + r mod L) when causal (rows of a group come from `repeats` query heads
// × L positions); the optional mask is added (float) or keeps where true (boolean).
struct AttentionGroup {
  const void* q = nullptr;  // row r: q + (r / L)·qHeadStride + (r mod L)·qRowStride
  std::int64_t qHeadStride = 0;
  std::int64_t qRowStride = 0;
  const void* k = nullptr;  // key s: k + s·kRowStride
  std::int64_t kRowStride = 0;
  const void* v = nullptr;
  std::int64_t vRowStride = 0;
  ElementType qType = ElementType::float32;
  ElementType kvType = ElementType::float32;
  void* out = nullptr;  // row r: out + (r / L)·outHeadStride + (r mod L)·outRowStride
  std::int64_t outHeadStride = 0;
  std::int64_t outRowStride = 0;
  ElementType outType = ElementType::float32;
  const void* mask = nullptr;  // row r, key s: mask + (r / L)·maskHeadStride +
                               // (r mod L)·maskRowStride + s·maskColumnStride
  std::int64_t maskHeadStride = 0;
  std::int64_t maskRowStride = 0;
  std::int64_t maskColumnStride = 0;
  bool maskIsBool = false;
  ElementType maskType = ElementType::float32;
  int repeats = 1;
  int L = 0;
  int S = 0;
  int D = 0;
  int Dv = 0;
  float scale = 1.0f;
  bool causal = false;
  // Null, or the sink logit of each of the group's query heads [repeats]: one more term
  // exp(sink) in each row's softmax denominator, without a value (counted by the call whose key
  // range starts at 0).
  const float* sinks = nullptr;
  int rowBegin = 0;  // the rows [rowBegin, rowEnd) of the group this call computes
  int rowEnd = 0;
  int keyBegin = 0;  // against the keys [keyBegin, keyEnd) (those its rows may see)
  int keyEnd = 0;
  // Null: the output is written. Else the rows' unnormalized state over these keys, per row
  // Dv accumulated values, the maximum score and the sum of exponentials, for a later merge
  // with the other key ranges.
  float* partial = nullptr;
  float* scratch = nullptr;  // attentionScratchFloats(rowEnd - rowBegin, D, Dv) floats
};

// One step of the selective state-space recurrence for the state rows of a batch of heads: row
// r = (bh·Dh + d) of state [B·H, Dh, N] (head h = bh mod H, group row bh / G of B and C [B·Hg,
// N]) becomes dA·state + x·dt·B with dA = exp(−exp(aLog[h])·dt), stored in the state's type;
// out[r] = Σk new[k]·C[k] + x·D[h], accumulated in float32 and stored in x's type.
struct SsmStepRows {
  const void* x = nullptr;  // [B·H, Dh]
  ElementType xType = ElementType::float32;
  const void* aLog = nullptr;  // [H]
  ElementType aLogType = ElementType::float32;
  const void* b = nullptr;  // [B·H / G, N]
  const void* c = nullptr;  // [B·H / G, N]
  ElementType bcType = ElementType::float32;
  const void* d = nullptr;  // [H]
  ElementType dType = ElementType::float32;
  const float* dt = nullptr;    // [B·H] step sizes
  const void* state = nullptr;  // [B·H, Dh, N]
  void* newState = nullptr;     // [B·H, Dh, N]
  ElementType stateType = ElementType::float32;
  void* out = nullptr;  // [B·H, Dh] in xType
  int H = 0;
  int G = 1;  // heads per group
  int Dh = 0;
  int N = 0;
};

// The causal depthwise convolution of short-convolution layers over K taps, for the channels
// of a call: with the K − 1 stored inputs of each row before its L new ones, out[b, t, c] =
// Σk weight[c, k]·in[b, t + k, c] (+ bias[c]), accumulated in float32 and stored in the inputs'
// type, and the row's last K − 1 inputs copied into newWindow for the next call.
struct ShortConvRows {
  const void* window = nullptr;              // [B, K − 1, C]
  const void* x = nullptr;                   // [B, L, C]
  ElementType xType = ElementType::float32;  // of window, x, out and newWindow
  const void* weight = nullptr;              // [C, K]
  ElementType weightType = ElementType::float32;
  const void* bias = nullptr;  // [C], or null
  ElementType biasType = ElementType::float32;
  void* out = nullptr;        // [B, L, C]
  void* newWindow = nullptr;  // [B, K − 1, C]
  int B = 0;
  int L = 0;
  int C = 0;
  int K = 0;  // at most kMaxShortConvTaps
};

inline constexpr int kMaxShortConvTaps = 16;

// The Mamba-1 selective scan of one chunk for the state rows of a batch: row r = b·I + i of
// the state [B, I, N] runs over the T positions in order, s = exp(delta·A[i])·s + delta·u·B[t]
// and y[t] = Σk s[k]·C[t, k] + D[i]·u, the running state held in float32 throughout the
// chunk; the last state is stored in stateType, y in uType.
struct Mamba1ScanRows {
  const void* u = nullptr;                   // [B, T, I] the convolved input
  const void* delta = nullptr;               // [B, T, I] step sizes (after softplus)
  const void* b = nullptr;                   // [B, T, N]
  const void* c = nullptr;                   // [B, T, N]
  ElementType uType = ElementType::float32;  // of u, delta, b and c
  const void* a = nullptr;                   // [I, N] the (negative) state rates
  ElementType aType = ElementType::float32;
  const void* d = nullptr;  // [I]
  ElementType dType = ElementType::float32;
  const void* state = nullptr;  // [B, I, N] the incoming state; null: zeros
  ElementType stateInType = ElementType::float32;
  void* newState = nullptr;  // [B, I, N]
  ElementType stateType = ElementType::float32;
  void* y = nullptr;  // [B, T, I] in uType
  int T = 0;
  int I = 0;
  int N = 0;  // at most kMaxMamba1State
};

inline constexpr int kMaxMamba1State = 256;

// The pairwise (Givens) rotation of rotation-quantized checkpoints, for tiles of rowsPerTile
// rows × one group of G channels: the group's channels of each row scaled, then for k = 0 … K−1
// each slot p of the group's round k turns its channels (i, j) = (word & 0xFFFF, word >> 16)
// by (a, b) → (a·cos + b·sin, b·cos − a·sin), all in float32, each result rounded once. Item
// t·(D / G) + g is tile t of group g; the slots of one round of one group are disjoint.
struct PairwiseRotationTiles {
  const void* x = nullptr;  // [rows, D], row stride in elements
  std::int64_t xStride = 0;
  ElementType type = ElementType::float32;    // of x and out
  const std::int32_t* packedPairs = nullptr;  // [K, D / 2]
  const float* cosTheta = nullptr;            // [K, D / 2]
  const float* sinTheta = nullptr;            // [K, D / 2]
  const float* scales = nullptr;              // [D]
  void* out = nullptr;                        // [rows, D] contiguous
  std::int64_t rows = 0;
  std::int64_t D = 0;
  int groupSize = 0;  // even, at most kMaxRotationGroupSize
  int krot = 0;
  int rowsPerTile = 1;  // 1 or kMaxRotationTileRows
};

inline constexpr int kMaxRotationGroupSize = 2048;
inline constexpr int kMaxRotationTileRows = 4;

struct KernelTable {
  const char* name;
  int maxVectorRows;  // M up to which the vector products serve
  int tileRows;       // MR of the blocked product
  int tileColumns;    // NR of the blocked product

  // n elements of any float type -> float32, and back (rounded to nearest even).
  void (*widen)(const void* p, ElementType type, std::int64_t n, float* out);
  void (*narrow)(const float* in, std::int64_t n, void* p, ElementType type);
  // x [M, K] of any float type (row stride in elements) -> the float32 layout the quantized
  // vector product reads, and the sums of each group of x.
  void (*prepareQuantizedInput)(const void* x, ElementType type, std::int64_t stride, int M, int K,
                                int bits, int groupSize, float* prepared, float* sums);
  // Null where the set multiplies in float only. Else x [M, K] -> int8 codes in blocks of
  // kIntegerBlock (for 4-bit codes each block's even elements, then its odd ones), each run of
  // kIntegerScaleRun codes round(x / scale) with scale = max|x| / 127 over the run, the
  // scales, and the float sums of each group of x. Widths 4, 5, 6 and 8, not mxfp4.
  void (*prepareIntegerInput)(const void* x, ElementType type, std::int64_t stride, int M, int K,
                              int bits, int groupSize, std::int8_t* codes, float* scales,
                              float* sums);
  // The widths whose vector products are faster on the integer route than on the float one
  // with this set (bit b for b-bit codes): those the default route takes it for. 0 without
  // prepareIntegerInput.
  unsigned fastestIntegerWidths;
  // Whether the integer route takes groups of 16 (in rows of whole blocks of kIntegerBlock).
  bool integerGroupsOf16;
  // Rows [n0, n1) of y.
  void (*quantizedVectorProduct)(const QuantizedVectorProduct& args, int n0, int n1);
  void (*denseVectorProduct)(const DenseVectorProduct& args, int n0, int n1);
  // Packed rows [p0, p1) of w: the outputs p + k·Q of every row of x.
  void (*ternaryProduct)(const TernaryProduct& args, int p0, int p1);

  // A rows [m0, m0 + mr) × K (any float type) -> panel [K, tileRows], rows past mr zero; in
  // nibble order (as prepareQuantizedInput) when B is quantized rows of 4-bit codes.
  void (*packA)(const void* a, ElementType type, std::int64_t stride, int m0, int mr, int K,
                bool nibbleOrder, float* panel);
  // B columns [n0, n0 + nr) × K -> panel [K, tileColumns], columns past nr zero.
  void (*packB)(const PanelMatrix& b, int n0, int nr, int K, float* panel);
  // C[mr, nr] = Apanel·Bpanel (+ bias), written at out.
  void (*multiplyTile)(int K, const float* aPanel, const float* bPanel, int mr, int nr,
                       const TileOutput& out);

  void (*rmsNorm)(const NormRows& args, std::int64_t r0, std::int64_t r1);
  void (*layerNorm)(const NormRows& args, std::int64_t r0, std::int64_t r1);
  void (*rotary)(const RotaryRows& args, std::int64_t r0, std::int64_t r1);
  // Elements [i0, i1).
  void (*activation)(const ActivationSpan& args, std::int64_t i0, std::int64_t i1);
  void (*attention)(const AttentionGroup& args);
  // Keys the attention takes a block at a time (a range of fewer costs as much).
  int attentionKeys;
  // out[r, :] = the rows ids[r] of a quantized W, dequantized: K columns.
  void (*dequantizeRows)(const QuantizedMatrix& w, int K, const std::uint32_t* ids, std::int64_t r0,
                         std::int64_t r1, void* out, ElementType outType);
  // State rows [r0, r1).
  void (*ssmStep)(const SsmStepRows& args, std::int64_t r0, std::int64_t r1);
  // Channels [c0, c1).
  void (*shortConv)(const ShortConvRows& args, std::int64_t c0, std::int64_t c1);
  // State rows [r0, r1).
  void (*mamba1Scan)(const Mamba1ScanRows& args, std::int64_t r0, std::int64_t r1);
  // Items [i0, i1).
  void (*pairwiseRotation)(const PairwiseRotationTiles& args, std::int64_t i0, std::int64_t i1);
};

// Floats of scratch one attention call over `rows` query rows needs.
std::size_t attentionScratchFloats(int rows, int D, int Dv);

namespace portable {
extern const KernelTable table;
}
namespace avx2 {
extern const KernelTable table;
}
namespace avx512 {
extern const KernelTable table;
}
namespace avx512vnni {
extern const KernelTable table;
}

}  // namespace cpu_kernels
