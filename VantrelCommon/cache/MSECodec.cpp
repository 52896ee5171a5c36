/*
 * Builds and shares the codecs that quantize coordinates of rotated unit vectors. Centroids come
 * from a process-wide table of built-in codebooks, which also takes in dimensions 80 and 96 on
 * first use, or are computed on the spot; the bin boundaries derive from the same centroids. A
 * codec's constructor evaluates its arrays, so a finished codec holds computed, constant data.
 * normalizeAndRotate and turboKeyCalibScale both multiply row vectors by the transposed rotation.
 * The table and the codec cache have a mutex each, and the slow building runs outside both locks.
 */
#include "VantrelCommon/cache/MSECodec.h"

#include <mlx/linalg.h>
#include <mlx/mlx.h>
#include <mlx/random.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

using CodebookTable = std::map<int, std::map<int, std::vector<float>>>;

// The codebooks of the common head sizes, used exactly as stored.
CodebookTable builtInCodebooks() {
  CodebookTable table;
  table[64][2] = {-0.18745463f, -0.056493659f, 0.05649367f, 0.18745449f};
  table[64][3] = {-0.26375133f, -0.1659947f,  -0.093682632f, -0.03040462f,
                  0.03040464f,  0.093682609f, 0.16599482f,   0.26375186f};
  table[64][4] = {-0.32913971f, -0.25096416f,  -0.19681059f,  -0.15295772f,
                  -0.11478586f, -0.080009453f, -0.047267351f, -0.015638219f,
                  0.015638219f, 0.04723797f,   0.079948761f,  0.11472529f,
                  0.15289739f,  0.19675052f,   0.25090477f,   0.32908401f};
  table[128][2] = {-0.13302007f, -0.039981071f, 0.039981019f, 0.13302033f};
  table[128][3] = {-0.18828832f, -0.11801215f, -0.066480011f, -0.021563301f,
                   0.02156329f,  0.066480048f, 0.11801218f,   0.18828897f};
  table[128][4] = {-0.23639172f,  -0.17934021f,  -0.14023653f, -0.10881814f,
                   -0.081575587f, -0.056786321f, -0.03350975f, -0.01108178f,
                   0.01108178f,   0.03350975f,   0.05678631f,  0.081575602f,
                   0.10881804f,   0.1402365f,    0.17934017f,  0.23639278f};
  table[256][2] = {-0.094203576f, -0.0282719f, 0.0282719f, 0.094203301f};
  table[256][3] = {-0.13371243f, -0.083612487f, -0.0470437f,  -0.015249f,
                   0.01524901f,  0.047043681f,  0.083612479f, 0.1337126f};
  table[256][4] = {-0.16852295f,  -0.12754069f,  -0.099612027f, -0.077194057f,
                   -0.05781249f,  -0.040218659f, -0.023703709f, -0.0078326901f,
                   0.0078326901f, 0.023703709f,  0.040218681f,  0.05781246f,
                   0.077194072f,  0.099612027f,  0.1275409f,    0.16852276f};
  return table;
}

std::mutex& codebookTableLock() {
  static std::mutex lock;
  return lock;
}

// Returns a reference into shared state, so callers hold codebookTableLock() for as long as they
// use it.
CodebookTable& codebookTable() {
  static CodebookTable table = builtInCodebooks();
  return table;
}

// The codebook is returned as a copy, which stays valid after the lock is released.
std::optional<std::vector<float>> tableEntry(int dim, int bits) {
  std::lock_guard<std::mutex> guard(codebookTableLock());
  auto byDim = codebookTable().find(dim);
  if (byDim == codebookTable().end()) return std::nullopt;
  auto byBits = byDim->second.find(bits);
  if (byBits == byDim->second.end()) return std::nullopt;
  return byBits->second;
}

// Tries the table first. For 80 and 96 it fills the table with 2, 3 and 4 bits and looks again; 5
// bits at dimension 80 is still absent then and is built directly. Results of that last path are
// not stored, so a repeated call computes them again.
std::vector<float> centroids(int dim, int bits) {
  if (auto entry = tableEntry(dim, bits)) return *entry;
  if (dim == 80 || dim == 96) {
    fillMSECodebookTable(dim);
    if (auto entry = tableEntry(dim, bits)) return *entry;
  }
  return buildMSECodebook(dim, bits);
}

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, while 12 & 11 leaves 8.
bool isPowerOfTwo(int n) {
  return n > 0 && (n & (n - 1)) == 0;
}

mx::array evaluated(mx::array a) {
  mx::eval(a);
  return a;
}

mx::array makeRotation(int dim, uint64_t seed, bool useWHT, const std::optional<mx::array>& signs) {
  if (!useWHT) return randomOrthogonalRotation(dim, seed);
  // The signs broadcast over the columns of the ±1 matrix. Dividing by sqrt(dim) gives rows of
  // unit length: with dim 4 a row has four entries of ±1/2, whose squares add up to 1. signs must
  // be set on this path.
  mx::array scaled = mx::divide(mx::multiply(hadamardMatrix(dim), *signs),
                                mx::array(std::sqrt(static_cast<float>(dim))));
  return evaluated(scaled);
}

}  // namespace

std::vector<float> buildMSECodebook(int dim, int bits) {
  if (bits < 1 || bits > 63) return {};
  constexpr int kGrid = 32768;
  // Widths above 30 would overflow the int shift, so they yield an empty codebook, as widths
  // outside 1 to 63 do.
  const int levels = bits > 30 ? 0 : (1 << bits);
  if (levels == 0) return {};
  std::vector<float> x(kGrid);
  std::vector<float> w(kGrid);
  // A coordinate of a uniformly random unit vector has density proportional to (1 - x²)^((dim - 3)
  // / 2); for dim 64 the exponent is 30.5. The floor of 1e-30 below keeps the base positive at x =
  // ±1, where a negative exponent would give infinity.
  const float p = (static_cast<float>(dim) - 3.0f) / 2.0f;
  float total = 0.0f;
  for (int i = 0; i < kGrid; ++i) {
    x[i] = 2.0f * static_cast<float>(i) / 32767.0f - 1.0f;
    w[i] = std::pow(std::max(1.0f - x[i] * x[i], 1e-30f), p);
    total += w[i];
  }
  std::vector<float> c;
  c.reserve(levels);
  float running = 0.0f;
  // Starting centroids sit at the middle quantiles of the weight: with 4 levels at 0.125, 0.375,
  // 0.625 and 0.875 of the total. One grid point gives at most one centroid, so the loop after
  // this one pads a short list.
  for (int i = 0; i < kGrid; ++i) {
    running += w[i];
    const int j = static_cast<int>(c.size());
    if (j < levels &&
        total * ((static_cast<float>(j) + 0.5f) / static_cast<float>(levels)) <= running) {
      c.push_back(x[i]);
    }
  }
  while (static_cast<int>(c.size()) < levels) {
    c.push_back((c.empty() ? -1.0f : c.back()) + 1.0f / std::sqrt(static_cast<float>(dim)));
  }
  std::vector<float> sumWX(levels);
  std::vector<float> sumW(levels);
  for (int iteration = 0; iteration < 100; ++iteration) {
    std::fill(sumWX.begin(), sumWX.end(), 0.0f);
    std::fill(sumW.begin(), sumW.end(), 0.0f);
    for (int i = 0; i < kGrid; ++i) {
      // The strict comparison sends a tie to the lower index.
      int best = 0;
      float bestDistance = std::fabs(x[i] - c[0]);
      for (int j = 1; j < levels; ++j) {
        const float distance = std::fabs(x[i] - c[j]);
        if (distance < bestDistance) {
          bestDistance = distance;
          best = j;
        }
      }
      sumWX[best] += w[i] * x[i];
      sumW[best] += w[i];
    }
    for (int j = 0; j < levels; ++j) {
      // A centroid that attracted no weight keeps its place; dividing by its zero sum would make
      // it NaN.
      if (sumW[j] > 0.0f) c[j] = sumWX[j] / sumW[j];
    }
  }
  std::sort(c.begin(), c.end());
  return c;
}

void fillMSECodebookTable(int dim) {
  {
    std::lock_guard<std::mutex> guard(codebookTableLock());
    if (codebookTable().count(dim)) return;
  }
  std::map<int, std::vector<float>> entry;
  for (int bits : {2, 3, 4}) entry[bits] = buildMSECodebook(dim, bits);
  // Another thread may have added the dimension while this one was building. emplace then keeps
  // the existing entry, which holds the same values.
  std::lock_guard<std::mutex> guard(codebookTableLock());
  codebookTable().emplace(dim, std::move(entry));
}

bool mseCodebookTableHas(int dim) {
  std::lock_guard<std::mutex> guard(codebookTableLock());
  return codebookTable().count(dim) != 0;
}

mx::array mseCodebook(int dim, int bits) {
  auto values = centroids(dim, bits);
  return mx::array(values.data(), {static_cast<int>(values.size())}, mx::float32);
}

mx::array mseBoundaries(int dim, int bits) {
  auto values = centroids(dim, bits);
  std::vector<float> bounds;
  // Midpoints separate the nearest-centroid bins: for dim 64 and 2 bits the first is (-0.18745463
  // - 0.056493659) / 2, about -0.12197. Writing the condition as k + 1 keeps an empty codebook
  // from wrapping the unsigned size.
  for (size_t k = 0; k + 1 < values.size(); ++k) {
    bounds.push_back((values[k] + values[k + 1]) * 0.5f);
  }
  return mx::array(bounds.data(), {static_cast<int>(bounds.size())}, mx::float32);
}

mx::array randomWHTSigns(int dim, uint64_t seed) {
  mx::array u = mx::random::uniform({dim}, mx::float32, mx::random::key(seed));
  return evaluated(mx::where(mx::greater(u, mx::array(0.5f)), mx::array(1.0f), mx::array(-1.0f)));
}

mx::array hadamardMatrix(int dim) {
  if (!isPowerOfTwo(dim)) {
    runtime::fatal("hadamardMatrix needs a positive power of two, got " + std::to_string(dim));
  }
  std::vector<float> h(static_cast<size_t>(dim) * dim);
  for (int i = 0; i < dim; ++i) {
    for (int j = 0; j < dim; ++j) {
      // The sign is the parity of the bits i and j share: i = 3, j = 1 share one bit and give -1;
      // i = 3, j = 3 share two and give +1.
      h[static_cast<size_t>(i) * dim + j] =
          (std::popcount(static_cast<unsigned>(i & j)) & 1) ? -1.0f : 1.0f;
    }
  }
  return evaluated(mx::array(h.data(), {dim, dim}, mx::float32));
}

mx::array randomOrthogonalRotation(int dim, uint64_t seed) {
  mx::array a = mx::random::normal({dim, dim}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
  auto [q, r] = mx::linalg::qr(a, mx::Device::cpu);
  // A QR factorization is unique only up to the signs of its columns. Scaling each column of q by
  // the sign of r's diagonal entry settles them, which makes q uniformly distributed over the
  // orthogonal matrices.
  mx::array d = mx::sign(mx::diagonal(r, 0, 0, 1, mx::Device::cpu), mx::Device::cpu);
  return evaluated(mx::multiply(q, mx::reshape(d, {1, dim})));
}

// Members are initialized in the order the header declares them, and later ones read earlier ones:
// useWHT, then whtSigns, rotation and rotationT. Reordering the fields there would read
// uninitialized members.
MSECodec::MSECodec(int dim, int bits, uint64_t seed)
    : dim(dim),
      bits(bits),
      seed(seed),
      codebook(evaluated(mseCodebook(dim, bits))),
      boundaries(evaluated(mseBoundaries(dim, bits))),
      useWHT(isPowerOfTwo(dim) && dim <= 1024),
      whtSigns(useWHT ? std::optional<mx::array>(randomWHTSigns(dim, seed)) : std::nullopt),
      rotation(makeRotation(dim, seed, useWHT, whtSigns)),
      rotationT(evaluated(mx::contiguous(mx::transpose(rotation)))) {}

std::pair<mx::array, mx::array> MSECodec::normalizeAndRotate(const mx::array& x) const {
  mx::array norms = mx::sqrt(mx::sum(mx::square(x), -1));
  // The clamp only guards the division: a zero vector gives a zero unit vector, and its returned
  // norm is still 0.
  mx::array unit = mx::divide(x, mx::expand_dims(mx::maximum(norms, mx::array(1e-8f)), -1));
  return {mx::matmul(unit, rotationT), norms};
}

std::shared_ptr<const MSECodec> sharedMSECodec(int dim, int bits, uint64_t seed) {
  static std::mutex lock;
  static std::unordered_map<std::string, std::shared_ptr<const MSECodec>> cache;
  const std::string key =
      std::to_string(dim) + "_" + std::to_string(bits) + "_" + std::to_string(seed);
  {
    std::lock_guard<std::mutex> guard(lock);
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
  }
  // Built outside the lock, so two first requests may both build; the later one replaces an equal
  // codec, and the earlier caller's pointer stays valid.
  auto codec = std::make_shared<const MSECodec>(dim, bits, seed);
  std::lock_guard<std::mutex> guard(lock);
  cache[key] = codec;
  return codec;
}

std::optional<mx::array> turboKeyCalibScale(const mx::array& keys, const MSECodec& codec) {
  if (keys.ndim() != 4) return std::nullopt;
  const int64_t vectors = int64_t{keys.shape(0)} * keys.shape(1) * keys.shape(2);
  if (vectors < 32) return std::nullopt;
  mx::array x = mx::astype(keys, mx::float32);
  mx::array norms = mx::sqrt(mx::sum(mx::square(x), -1));
  mx::array unit = mx::divide(x, mx::expand_dims(mx::maximum(norms, mx::array(1e-8f)), -1));
  mx::array r = mx::reshape(mx::matmul(unit, codec.rotationT), {-1, codec.dim});
  // Takes the standard deviation of each rotated coordinate over the vectors, relative to the mean
  // of these deviations: 0.15 against a mean of 0.1 gives 1.5, a spread of 0.5, and so a scale is
  // returned. Ratios are clipped to 0.25 to 4.
  mx::array sigma = mx::std(r, 0);
  mx::array mu = mx::mean(sigma);
  mx::array s = mx::clip(mx::divide(sigma, mx::maximum(mu, mx::array(1e-8f))), mx::array(0.25f),
                         mx::array(4.0f));
  mx::array spread = mx::max(mx::abs(mx::subtract(s, mx::array(1.0f))));
  mx::eval(s, spread);
  if (spread.item<float>() >= 0.1f) return s;
  return std::nullopt;
}

}  // namespace VantrelCommon
