#include "VantrelCommon/generate/sampling/TokenDraw.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "VantrelCommon/kernels/CpuKernelDispatch.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();
// Weights are summed in float over blocks of this many tokens, and the blocks in double.
constexpr int kBlock = 256;
// Independent accumulators of the reductions, so that they vectorize.
constexpr int kLanes = 8;
// The filters' histogram: bins of a quarter nat below the top logit over 64 nats; the last bin
// takes everything further down.
constexpr int kBinsPerNat = 4;
constexpr int kBins = 256;
// Interleaved copies of the histogram, so that neighbouring tokens in one bin do not wait for
// each other's update.
constexpr int kHistograms = 4;

// The loops over a whole row get copies for AVX-512 and AVX2 processors beside the baseline
// one where the compiler can build them; the loader picks the copy at start-up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ROW_LOOP \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), noinline))
#else
#define ROW_LOOP
#endif

// exp(x) for x <= 0 as a draw's weights need it: Cephes' single-precision polynomial after
// reduction by ln 2 (about one ulp), written without calls or branches so that the loops over
// a row vectorize; exactly 0 below -87.3 and for minus infinity.
inline float expWeight(float x) {
  const float low = x > -87.3f ? x : -87.3f;
  const float c = low < 88.3f ? low : 88.3f;
  const float n = (c * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
  const float r = c - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = p * r * r + r + 1.0f;
  const std::int32_t bits = (static_cast<std::int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return x < -87.3f ? 0.0f : y * scale;
}

struct Candidate {
  float logProb;
  std::int32_t index;
};

// Most likely first; equal log-probabilities in index order.
bool before(const Candidate& a, const Candidate& b) {
  return a.logProb > b.logProb || (a.logProb == b.logProb && a.index < b.index);
}

// Buffers of the evaluating thread, kept between calls.
struct Scratch {
  std::vector<float> row;
  std::vector<float> weights;
  std::vector<float> scaled;
  std::vector<std::int32_t> bins;
  std::vector<double> blockSums;
  std::vector<Candidate> candidates;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

inline float finiteOrNegInf(float x) {
  return x == x ? x : kNegInf;
}

// One row as float32 times scale; NaN becomes minus infinity.
ROW_LOOP void loadContiguous(const float* src, int V, float scale, float* dst) {
  for (int v = 0; v < V; ++v) dst[v] = finiteOrNegInf(src[v] * scale);
}

ROW_LOOP void loadContiguous(const mx::bfloat16_t* src, int V, float scale, float* dst) {
  for (int v = 0; v < V; ++v) {
    std::uint16_t half;
    std::memcpy(&half, src + v, sizeof half);
    const std::uint32_t bits = static_cast<std::uint32_t>(half) << 16;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    dst[v] = finiteOrNegInf(x * scale);
  }
}

void loadContiguous(const mx::float16_t* src, int V, float scale, float* dst) {
  for (int v = 0; v < V; ++v) dst[v] = finiteOrNegInf(static_cast<float>(src[v]) * scale);
}

template <class T>
void loadRow(const T* src, std::int64_t stride, int V, float scale, float* dst) {
  if (stride == 1) {
    loadContiguous(src, V, scale, dst);
  } else {
    for (int v = 0; v < V; ++v) {
      dst[v] = finiteOrNegInf(static_cast<float>(src[v * stride]) * scale);
    }
  }
}

ROW_LOOP float rowMax(const float* x, int n) {
  float lanes[kLanes];
  for (float& lane : lanes) lane = kNegInf;
  int i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) lanes[l] = x[i + l] > lanes[l] ? x[i + l] : lanes[l];
  }
  float m = kNegInf;
  for (float lane : lanes) m = lane > m ? lane : m;
  for (; i < n; ++i) m = x[i] > m ? x[i] : m;
  return m;
}

// The first position of the largest entry of a row as the framework's arg-max reads it: each
// entry replaces the best so far only when larger, so NaN is passed over, unless the row starts
// with it. The row is swept by blocks for their maxima, then the first block that holds the
// overall one is searched.
ROW_LOOP int rowArgMax(const float* x, int n) {
  if (x[0] != x[0]) return 0;
  float best = kNegInf;
  int bestBlock = 0;
  for (int begin = 0; begin < n; begin += kBlock) {
    const int end = begin + kBlock < n ? begin + kBlock : n;
    float lanes[kLanes];
    for (float& lane : lanes) lane = kNegInf;
    int i = begin;
    for (; i + kLanes <= end; i += kLanes) {
      for (int l = 0; l < kLanes; ++l) lanes[l] = x[i + l] > lanes[l] ? x[i + l] : lanes[l];
    }
    float m = kNegInf;
    for (float lane : lanes) m = lane > m ? lane : m;
    for (; i < end; ++i) m = x[i] > m ? x[i] : m;
    if (m > best) {
      best = m;
      bestBlock = begin;
    }
  }
  const int end = bestBlock + kBlock < n ? bestBlock + kBlock : n;
  for (int i = bestBlock; i < end; ++i) {
    if (x[i] == best) return i;
  }
  return 0;
}

// w = exp(x - shift) and the sums of its blocks of kBlock entries.
ROW_LOOP void expAndBlockSums(const float* x, int n, float shift, float* w, double* blockSums) {
  for (int i = 0; i < n; ++i) w[i] = expWeight(x[i] - shift);
  for (int begin = 0, b = 0; begin < n; begin += kBlock, ++b) {
    const int end = begin + kBlock < n ? begin + kBlock : n;
    float lanes[kLanes] = {};
    int i = begin;
    for (; i + kLanes <= end; i += kLanes) {
      for (int l = 0; l < kLanes; ++l) lanes[l] += w[i + l];
    }
    float sum = 0;
    for (float lane : lanes) sum += lane;
    for (; i < end; ++i) sum += w[i];
    blockSums[b] = sum;
  }
}

// Writes exp(x - shift) into w and the block sums; returns the total.
double expBlocks(const float* x, int n, float shift, float* w, std::vector<double>& blockSums) {
  blockSums.resize((n + kBlock - 1) / kBlock);
  expAndBlockSums(x, n, shift, w, blockSums.data());
  double total = 0;
  for (double sum : blockSums) total += sum;
  return total;
}

// The histogram bin of each entry: quarter nats below top, the last bin for everything further
// (minus infinity included).
ROW_LOOP void binsBelow(const float* x, int n, float top, std::int32_t* bins) {
  for (int i = 0; i < n; ++i) {
    const float d = (top - x[i]) * kBinsPerNat;
    const float clamped = d < kBins - 1 ? d : kBins - 1;
    bins[i] = static_cast<std::int32_t>(clamped);
  }
}

// Position of one draw from softmax(s[0..n)) with the uniform u in [0, 1); the first position
// when there is no weight at all (every entry minus infinity), the first plus infinity if there
// is one.
int drawPosition(const float* s, int n, double u, Scratch& work) {
  const float m = rowMax(s, n);
  if (m == kNegInf) return 0;
  if (m == kPosInf) return static_cast<int>(std::find(s, s + n, kPosInf) - s);
  work.weights.resize(n);
  float* w = work.weights.data();
  const double target = u * expBlocks(s, n, m, w, work.blockSums);
  double cumulative = 0;
  int block = 0;
  const int blocks = static_cast<int>(work.blockSums.size());
  while (block + 1 < blocks && cumulative + work.blockSums[block] <= target) {
    cumulative += work.blockSums[block++];
  }
  int last = -1;
  for (int i = block * kBlock; i < n; ++i) {
    if (w[i] <= 0) continue;
    cumulative += w[i];
    if (cumulative > target) return i;
    last = i;
  }
  return std::max(last, 0);
}

// The last histogram bin that the top-p and top-k prefixes can reach: the first at which the
// weight above reaches topP of the total S or the count reaches k.
int lastBinNeeded(const float* w, const std::int32_t* bins, int V, double S,
                  const TokenFilter& filter) {
  double mass[kHistograms][kBins] = {};
  std::int32_t count[kHistograms][kBins] = {};
  int v = 0;
  for (; v + kHistograms <= V; v += kHistograms) {
    for (int h = 0; h < kHistograms; ++h) {
      mass[h][bins[v + h]] += w[v + h];
      ++count[h][bins[v + h]];
    }
  }
  for (; v < V; ++v) {
    mass[0][bins[v]] += w[v];
    ++count[0][bins[v]];
  }
  const double target = filter.topP ? *filter.topP * S : kPosInf;
  const std::int64_t k = filter.topK ? *filter.topK : std::numeric_limits<std::int64_t>::max();
  double cumulativeMass = 0;
  std::int64_t cumulativeCount = 0;
  for (int b = 0; b < kBins; ++b) {
    for (int h = 0; h < kHistograms; ++h) {
      cumulativeMass += mass[h][b];
      cumulativeCount += count[h][b];
    }
    if (cumulativeMass >= target || cumulativeCount >= k) return b;
  }
  return kBins - 1;
}

// The tokens that survive the filters, with their log-probabilities x - lse: top-p over the
// whole distribution, then min-p, then top-k. Each keeps a prefix of the tokens ordered by
// probability, so a histogram of the weights w = exp(x - top) (total S) tells how far down the
// prefix can reach, and only the tokens of those bins are gathered and ordered.
void gatherSurvivors(const float* x, const float* w, int V, float top, double S,
                     const TokenFilter& filter, Scratch& work) {
  auto& out = work.candidates;
  const float lse = static_cast<float>(top + std::log(S));
  const float maxLp = top - lse;
  const float threshold = filter.minP ? maxLp + std::log(*filter.minP) : kNegInf;
  const std::size_t k = filter.topK ? static_cast<std::size_t>(*filter.topK) : 0;
  work.bins.resize(V);
  const std::int32_t* bins = work.bins.data();
  int lastBin = kBins - 1;
  if (filter.topP || filter.topK) {
    binsBelow(x, V, top, work.bins.data());
    lastBin = lastBinNeeded(w, bins, V, S, filter);
  }
  for (;; ++lastBin) {
    out.clear();
    for (int v = 0; v < V; ++v) {
      if ((!filter.topP && !filter.topK) || bins[v] <= lastBin) {
        const float lp = x[v] - lse;
        if (x[v] != kNegInf && lp >= threshold) out.push_back({lp, static_cast<std::int32_t>(v)});
      }
    }
    if (!filter.topP) break;
    std::sort(out.begin(), out.end(), before);
    // A token survives while the mass ranked above it is below topP.
    double above = 0;
    std::size_t kept = 0;
    while (kept < out.size() && above < *filter.topP) {
      above += std::exp(static_cast<double>(out[kept++].logProb));
    }
    // The histogram's float weights can put the boundary one bin too high; a further bin
    // matters only while top-k and min-p leave room for it.
    const bool roomBelow = lastBin < kBins - 1 && !(filter.topK && out.size() >= k) &&
                           top - static_cast<float>(lastBin + 1) / kBinsPerNat - lse >= threshold;
    if (kept == out.size() && above < *filter.topP && roomBelow) continue;
    out.resize(kept);
    break;
  }
  if (filter.topK && k < out.size()) {
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), before);
    out.resize(k);
  }
}

// The survivors of one row; a row whose maximum is infinite keeps its first maximum (or, when
// every entry is minus infinity, nothing).
void survivorsOfRow(const float* x, int V, const TokenFilter& filter, Scratch& work) {
  const float m = rowMax(x, V);
  work.candidates.clear();
  if (m == kNegInf) return;
  if (m == kPosInf) {
    work.candidates.push_back({0.0f, static_cast<std::int32_t>(std::find(x, x + V, m) - x)});
    return;
  }
  work.weights.resize(V);
  const double S = expBlocks(x, V, m, work.weights.data(), work.blockSums);
  gatherSurvivors(x, work.weights.data(), V, m, S, filter, work);
}

struct DrawParameters {
  TokenFilter filter;
  float inverseTemperature = 1;
  bool draw = true;  // false: write the filtered log-probabilities
  std::vector<double> uniforms;
  bool greedy = false;  // the arg-max instead of a draw

  bool operator==(const DrawParameters& o) const {
    return filter.topP == o.filter.topP && filter.minP == o.filter.minP &&
           filter.topK == o.filter.topK && inverseTemperature == o.inverseTemperature &&
           draw == o.draw && uniforms == o.uniforms && greedy == o.greedy;
  }
};

void drawRow(const float* x, int V, const DrawParameters& p, double u, std::uint32_t* out,
             Scratch& work) {
  if (!p.filter.filters()) {
    *out = static_cast<std::uint32_t>(drawPosition(x, V, u, work));
    return;
  }
  survivorsOfRow(x, V, p.filter, work);
  const auto& survivors = work.candidates;
  if (survivors.empty()) {
    *out = 0;
    return;
  }
  auto& scaled = work.scaled;
  scaled.resize(survivors.size());
  for (std::size_t j = 0; j < survivors.size(); ++j) {
    scaled[j] = survivors[j].logProb * p.inverseTemperature;
  }
  const int j = drawPosition(scaled.data(), static_cast<int>(scaled.size()), u, work);
  *out = static_cast<std::uint32_t>(survivors[j].index);
}

void filterRow(const float* x, int V, const TokenFilter& filter, float* out, Scratch& work) {
  std::fill(out, out + V, kNegInf);
  if (!filter.filters()) {
    const float m = rowMax(x, V);
    if (m == kNegInf || m == kPosInf) return;
    work.weights.resize(V);
    const float lse =
        static_cast<float>(m + std::log(expBlocks(x, V, m, work.weights.data(), work.blockSums)));
    for (int v = 0; v < V; ++v) out[v] = x[v] - lse;
    return;
  }
  survivorsOfRow(x, V, filter, work);
  for (const auto& c : work.candidates) out[c.index] = c.logProb;
}

// The arg-max of one row, read as float32 with NaN kept (a row that starts with it keeps its
// first position); a contiguous float32 row is read in place, any other widened into scratch.
template <class T>
std::uint32_t greedyRow(const T* row, std::int64_t stride, int V, float* scratch) {
  if constexpr (std::is_same_v<T, float>) {
    if (stride == 1) return static_cast<std::uint32_t>(rowArgMax(row, V));
  }
  for (int v = 0; v < V; ++v) scratch[v] = static_cast<float>(row[v * stride]);
  return static_cast<std::uint32_t>(rowArgMax(scratch, V));
}

// Input [B, V] (float32, float16 or bfloat16, any strides); output [B] uint32 tokens or [B, V]
// float32 filtered log-probabilities.
class TokenDraw : public mx::Primitive {
 public:
  TokenDraw(mx::Stream stream, DrawParameters parameters)
      : mx::Primitive(stream), p_(std::move(parameters)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    const auto& in = inputs[0];
    auto& out = outputs[0];
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(in);
    encoder.set_output_array(out);
    const int rows = in.shape(0);
    const int V = in.shape(1);
    const std::int64_t rowStride = in.strides()[0];
    const std::int64_t colStride = in.strides()[1];
    auto run = [&](auto tag) {
      using T = decltype(tag);
      encoder.dispatch(
          [src = in.data<T>(), dst = out.data<void>(), rows, V, rowStride, colStride, p = p_] {
            auto& work = scratch();
            work.row.resize(V);
            for (int b = 0; b < rows; ++b) {
              if (p.greedy) {
                static_cast<std::uint32_t*>(dst)[b] =
                    greedyRow(src + b * rowStride, colStride, V, work.row.data());
                continue;
              }
              const float scale = p.draw && !p.filter.filters() ? p.inverseTemperature : 1.0f;
              loadRow(src + b * rowStride, colStride, V, scale, work.row.data());
              if (p.draw) {
                drawRow(work.row.data(), V, p, p.uniforms[b], static_cast<std::uint32_t*>(dst) + b,
                        work);
              } else {
                filterRow(work.row.data(), V, p.filter,
                          static_cast<float*>(dst) + static_cast<std::int64_t>(b) * V, work);
              }
            }
          });
    };
    dispatchFloatingKernel(in.dtype(), "token_draw", run);
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("token_draw has no GPU implementation on this build");
  }

  const char* name() const override {
    return p_.greedy ? "GreedyToken" : p_.draw ? "TokenDraw" : "TokenFilter";
  }

  bool is_equivalent(const mx::Primitive& other) const override {
    return p_ == static_cast<const TokenDraw&>(other).p_;
  }

 private:
  DrawParameters p_;
};

// The logits as rows [B, V] of a type the kernel reads.
mx::array asRows(const mx::array& logits, const char* operation) {
  if (logits.ndim() == 0 || logits.shape(-1) == 0) {
    throw std::invalid_argument(std::string(operation) +
                                ": logits need a last axis with at least one entry");
  }
  mx::array rows = logits;
  if (rows.dtype() != mx::float32 && rows.dtype() != mx::float16 && rows.dtype() != mx::bfloat16) {
    rows = mx::astype(rows, mx::float32);
  }
  if (rows.ndim() != 2) rows = mx::reshape(rows, {-1, logits.shape(-1)});
  return rows;
}

// One token per row of rows (the logits as rows), in the shape of the logits without their last
// axis.
mx::array tokensOf(const mx::array& logits, const mx::array& rows, DrawParameters p) {
  mx::array tokens({rows.shape(0)}, mx::uint32,
                   std::make_shared<TokenDraw>(mx::to_stream(mx::StreamOrDevice{}), std::move(p)),
                   {rows});
  if (logits.ndim() == 2) return tokens;
  mx::Shape shape = logits.shape();
  shape.pop_back();
  return mx::reshape(tokens, shape);
}

}  // namespace

mx::array drawTokens(const mx::array& logits, const TokenFilter& filter, float inverseTemperature,
                     RandomState& randomState) {
  const mx::array rows = asRows(logits, "drawTokens");
  DrawParameters p{filter, inverseTemperature, true, {}};
  p.uniforms.resize(rows.shape(0));
  for (auto& u : p.uniforms) u = randomState.nextUniform();
  return tokensOf(logits, rows, std::move(p));
}

mx::array greedyTokens(const mx::array& logits) {
  return tokensOf(logits, asRows(logits, "greedyTokens"),
                  DrawParameters{TokenFilter{}, 1.0f, true, {}, true});
}

mx::array filteredLogProbabilities(const mx::array& logits, const TokenFilter& filter) {
  const mx::array rows = asRows(logits, "filteredLogProbabilities");
  mx::array out(rows.shape(), mx::float32,
                std::make_shared<TokenDraw>(mx::to_stream(mx::StreamOrDevice{}),
                                            DrawParameters{filter, 1.0f, false, {}}),
                {rows});
  return logits.ndim() == 2 ? out : mx::reshape(out, logits.shape());
}

}  // namespace VantrelCommon
