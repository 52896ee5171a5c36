/*
 * Checks the settings and arrays of a saved compressed layer and throws KVCacheError at the first
 * mismatch. The turbo check picks the storage form from the key bits and the array count, derives
 * the head width from one array, and holds the others to it. The variance-normalized check takes
 * heads and widths from the first tile, or from the tail when there are no tiles, and compares
 * everything else with them. It indexes by the given counts, so the reader's counting checks must
 * run first.
 */
#include "VantrelCommon/cache/CompressedPromptCacheChecks.h"

#include <mlx/mlx.h>

#include <limits>
#include <optional>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Head widths the caches serve (a larger one would only make the codecs' rotations huge).
constexpr int kMaxHeadDim = 1024;
// 2^30 is below the largest int, so an accepted offset can be held as an int.
constexpr int64_t kMaxPositions = int64_t{1} << 30;

// Must not return: callers go on to dereference the offset they have just tested.
[[noreturn]] void invalidTurbo(const std::string& what) {
  throw KVCacheError("Corrupt prompt cache: invalid TurboQuantKVCache " + what + ".");
}

[[noreturn]] void invalidVarianceNormalized() {
  throw KVCacheError("Corrupt prompt cache: invalid VarianceNormalizedKVCache state.");
}

bool keyType(mx::Dtype dtype) {
  return dtype == mx::float16 || dtype == mx::float32 || dtype == mx::bfloat16;
}

// Rank is compared along with the sizes, so an array of another rank simply fails and is never
// indexed on a missing axis.
bool shapeIs(const mx::array& a, std::initializer_list<int> shape) {
  return a.shape() == mx::Shape(shape);
}

// Positions on axis 2 with the same batch and heads as the first array.
struct Layout {
  int b, h, s;
};

}  // namespace

void checkTurboQuantPromptCacheLayer(const TurboQuantPromptCacheSettings& settings,
                                     const std::vector<mx::array>& arrays,
                                     const std::vector<std::string>& metaState) {
  const int64_t kb = settings.keyBits;
  const int64_t vb = settings.valueBits;
  const bool codebookKeys = kb >= 2 && kb <= 4;
  if (!(kb == 0 || kb == 8 || codebookKeys) || vb < 2 || vb > 4 || settings.bits < 0 ||
      settings.bits > 8 || settings.seed == std::numeric_limits<uint64_t>::max()) {
    invalidTurbo("settings");
  }
  auto offset = parseMetaStateInteger(metaState[0]);
  if (!offset || *offset < 0 || *offset > kMaxPositions) invalidTurbo("offset");
  const size_t n = arrays.size();
  // No arrays means nothing was stored, which agrees only with offset 0.
  if (n == 0) {
    if (*offset != 0) invalidTurbo("offset");
    return;
  }
  // Two arrays are uncompressed history and fit any key mode. The count alone does not decide the
  // rest: five arrays are affine keys when kb is 8, but codebook keys with a scale when kb is 4.
  const bool raw = n == 2;
  const bool rawKeysCompressed = kb == 0 && n == 3;
  const bool affine = kb == 8 && n == 5;
  const bool codebook = codebookKeys && (n == 4 || n == 5);
  if (!raw && !rawKeysCompressed && !affine && !codebook) invalidTurbo("state");
  const auto& first = arrays[0];
  // The rank test comes first because the following shape calls need four axes. The stored
  // positions must equal the offset exactly, with no spare capacity.
  if (first.ndim() != 4 || first.shape(0) < 1 || first.shape(1) < 1 || first.shape(2) < 1 ||
      first.shape(2) != *offset) {
    invalidTurbo("state");
  }
  const Layout layout{first.shape(0), first.shape(1), first.shape(2)};
  auto positions4 = [&](const mx::array& a, mx::Dtype dtype, int last) {
    return a.dtype() == dtype && shapeIs(a, {layout.b, layout.h, layout.s, last});
  };
  auto norms = [&](const mx::array& a) {
    return a.dtype() == mx::float32 && shapeIs(a, {layout.b, layout.h, layout.s});
  };
  auto headDimOk = [](int d) { return d >= 1 && d <= kMaxHeadDim; };
  bool valid = true;
  int dim = 0;
  if (raw) {
    dim = first.shape(3);
    // Keys and values may differ in float type but not in shape; passing the array's own dtype
    // leaves only the shape to compare. With kb 8 a group size must also exist for the width.
    valid = keyType(first.dtype()) && keyType(arrays[1].dtype()) &&
            positions4(arrays[1], arrays[1].dtype(), dim) && headDimOk(dim);
    if (valid && kb == 8) valid = nearestSupportedKVGroupSize(64, dim, dim).has_value();
    if (!valid) invalidTurbo("state");
    return;
  }
  // Index of the packed values: they follow one raw key array, three affine key arrays or two
  // codebook key arrays. Their norms come right after them.
  const size_t valueAt = rawKeysCompressed ? 1 : affine ? 3 : 2;
  if (rawKeysCompressed) {
    dim = first.shape(3);
    valid = keyType(first.dtype());
  } else if (affine) {
    // Four 8-bit codes fit one uint32 word, so 32 words mean a width of 128; with a group of 64,
    // each position then has 2 scales.
    dim = first.shape(3) * 4;
    const auto& scales = arrays[1];
    const auto group = nearestSupportedKVGroupSize(64, dim, dim);
    valid = first.dtype() == mx::uint32 && group && keyType(scales.dtype()) &&
            positions4(scales, scales.dtype(), dim / *group) &&
            positions4(arrays[2], scales.dtype(), dim / *group);
  } else {
    const int keyWords = first.shape(3);
    valid = first.dtype() == mx::uint32 && norms(arrays[1]);
    if (n == 5) {
      const auto& scale = arrays[4];
      // The scale has one entry per head dimension, so its length gives the width exactly. Any
      // other rank yields 0, which headDimOk refuses.
      dim = scale.ndim() == 1 ? scale.shape(0) : 0;
      valid = valid && scale.dtype() == mx::float32 && headDimOk(dim) &&
              turboPackedWidth(dim, static_cast<int>(kb)) == keyWords;
      if (valid) {
        // Here array contents are read, not just types and shapes: item() forces evaluation, so it
        // runs only once the metadata has passed. A NaN fails both comparisons and is refused too.
        mx::array inRange = mx::all(mx::logical_and(mx::greater_equal(scale, mx::array(0.25f)),
                                                    mx::less_equal(scale, mx::array(4.0f))));
        valid = inRange.item<bool>();
      }
    } else {
      // Without the scale the width is known only up to the packing: some width must give both
      // packed widths.
      const int valueWords = arrays[2].ndim() == 4 ? arrays[2].shape(3) : -1;
      dim = 0;
      // Takes the smallest width that fits. If none does, dim stays 0 and the headDimOk test after
      // the branches fails.
      for (int d = 1; d <= kMaxHeadDim && dim == 0; ++d) {
        if (turboPackedWidth(d, static_cast<int>(kb)) == keyWords &&
            turboPackedWidth(d, static_cast<int>(vb)) == valueWords) {
          dim = d;
        }
      }
    }
  }
  valid = valid && headDimOk(dim);
  if (valid && !codebook) {
    valid = !rawKeysCompressed || dim == first.shape(3);
  }
  if (valid) {
    const auto& packed = arrays[valueAt];
    valid = packed.dtype() == mx::uint32 &&
            positions4(packed, mx::uint32,
                       codebook && n == 4 ? packed.shape(3)
                                          : turboPackedWidth(dim, static_cast<int>(vb))) &&
            norms(arrays[valueAt + 1]);
  }
  if (!valid) invalidTurbo("state");
}

void checkVarianceNormalizedPromptCacheArrays(int tileSize, int keyBits, int valueBits,
                                              int64_t tiles, int64_t tail,
                                              const std::vector<mx::array>& arrays) {
  const int64_t tailArrays = tail > 0 ? 2 : 0;
  const int64_t tileArrays = static_cast<int64_t>(arrays.size()) - tailArrays;
  // With 26 arrays, 3 tiles and a tail, 24 / 3 gives 8 arrays per tile. Without tiles the 8 merely
  // avoids a division by zero, as the loop does not run.
  const int64_t width = tiles > 0 ? tileArrays / tiles : 8;
  std::optional<Layout> layout;
  int dk = 0;
  int dv = 0;
  auto sameHeads = [&](const mx::array& a) {
    return a.shape(0) == layout->b && a.shape(1) == layout->h;
  };
  auto headWidths = [&](int keyDim, int valueDim) {
    return keyDim <= kMaxHeadDim && valueDim <= kMaxHeadDim &&
           supportsVarianceNormalizedKVCache(keyDim, valueDim, tileSize);
  };
  for (int64_t t = 0; t < tiles; ++t) {
    const size_t at = static_cast<size_t>(t * width);
    const auto& keyWeight = arrays[at];
    if (!layout) {
      if (keyWeight.shape(0) < 1 || keyWeight.shape(1) < 1) invalidVarianceNormalized();
      layout = Layout{keyWeight.shape(0), keyWeight.shape(1), tileSize};
      dk = keyWeight.shape(2);
      // The value width is the last axis of the fourth value array, which is v + 3 below in both
      // layouts.
      dv = arrays[at + (width == 10 ? 8 : 7)].shape(3);
      if (!headWidths(dk, dv)) invalidVarianceNormalized();
    }
    // Same clamp and lookup as supportsVarianceNormalizedKVCache, which has already confirmed that
    // this group divides dv.
    const int g = nearestSupportedKVGroupSize(std::clamp(dv, 32, 128), dv, dv).value_or(dv);
    const int b = layout->b, h = layout->h;
    // Despite its name it accepts any floating type, float32 included.
    auto half = [](const mx::array& a) { return mx::issubdtype(a.dtype(), mx::floating); };
    const size_t k = at;
    // Keys come first, with 4 arrays of 8 or 5 of 10; the extra fifth array on each side is
    // checked separately below.
    const size_t v = at + (width == 10 ? 5 : 4);
    bool valid = keyWeight.dtype() == mx::uint32 &&
                 shapeIs(keyWeight, {b, h, dk, tileSize * keyBits / 32}) && half(arrays[k + 1]) &&
                 shapeIs(arrays[k + 1], {b, h, dk, 1}) && half(arrays[k + 2]) &&
                 shapeIs(arrays[k + 2], {b, h, dk, 1}) && half(arrays[k + 3]) &&
                 shapeIs(arrays[k + 3], {b, h, 1, tileSize}) && arrays[v].dtype() == mx::uint32 &&
                 shapeIs(arrays[v], {b, h, tileSize, dv * valueBits / 32}) && half(arrays[v + 1]) &&
                 shapeIs(arrays[v + 1], {b, h, tileSize, dv / g}) && half(arrays[v + 2]) &&
                 shapeIs(arrays[v + 2], {b, h, tileSize, dv / g}) && half(arrays[v + 3]) &&
                 shapeIs(arrays[v + 3], {b, h, 1, dv});
    if (valid && width == 10) {
      valid = half(arrays[k + 4]) && shapeIs(arrays[k + 4], {b, h, dk, 1}) && half(arrays[v + 4]) &&
              shapeIs(arrays[v + 4], {b, h, tileSize, 1});
    }
    if (!valid) invalidVarianceNormalized();
  }
  if (tailArrays == 0) return;
  const auto& tailKeys = arrays[arrays.size() - 2];
  const auto& tailValues = arrays[arrays.size() - 1];
  // With no tiles the tail defines the layout, so the key comparisons below hold trivially, while
  // types, position counts, the values' heads and the supported widths are still tested.
  if (!layout) {
    layout = Layout{tailKeys.shape(0), tailKeys.shape(1), 0};
    dk = tailKeys.shape(3);
    dv = tailValues.shape(3);
  }
  const bool valid = keyType(tailKeys.dtype()) && keyType(tailValues.dtype()) && layout->b >= 1 &&
                     layout->h >= 1 && sameHeads(tailKeys) && sameHeads(tailValues) &&
                     tailKeys.shape(2) == tail && tailValues.shape(2) == tail &&
                     tailKeys.shape(3) == dk && tailValues.shape(3) == dv && headWidths(dk, dv);
  if (!valid) invalidVarianceNormalized();
}

}  // namespace VantrelCommon
