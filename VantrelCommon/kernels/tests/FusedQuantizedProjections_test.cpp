/*
 * Checks that several quantized projections can be fused into one, with the owner's layers
 * replaced by views that give the same results. The tests pass the owner's current layers and an
 * install callback to the cache's prepare, then inspect its state, the fused layer and what the
 * owner now holds. They follow the cache from unprepared to ready or ineligible and back through
 * invalidate. Failing callbacks exercise the rollback, and the environment switch is tested
 * separately.
 */
#include "VantrelCommon/kernels/FusedQuantizedProjections.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using Layers = std::vector<std::shared_ptr<nn::Linear>>;
using State = FusedQuantizedLinearProjectionCache::State;

// The weight is [out, in] and groups run along the input axis, so in must be a multiple of
// groupSize while out may be as small as 4.
std::shared_ptr<nn::QuantizedLinear> quantized(
    int in, int out, int groupSize = 64, int bits = 4,
    nn::QuantizationMode mode = nn::QuantizationMode::Affine) {
  return std::make_shared<nn::QuantizedLinear>(mx::random::normal({out, in}) * 0.1f, std::nullopt,
                                               groupSize, bits, mode);
}

// The owner of four input projections, as a gated-delta layer holds them.
class Projections : public nn::Module {
 public:
  // All four share input width, bits, group size and mode, which fusing needs. Their outputs
  // differ, so a wrong row offset would show up.
  Projections() {
    mx::random::seed(31);
    qkv = quantized(128, 96);
    z = quantized(128, 32);
    b = quantized(128, 4);
    a = quantized(128, 4);
    registerModule("in_proj_qkv", qkv);
    registerModule("in_proj_z", z);
    registerModule("in_proj_b", b);
    registerModule("in_proj_a", a);
  }
  // Returns copies of the pointers in fusing order, so a list taken before prepare keeps the
  // original layers alive and comparable afterwards.
  Layers layers() const { return {qkv, z, b, a}; }
  // Takes the same order as layers() and goes through updateModule, which also changes the fields
  // that layers() reads. The cache calls it for the views and again for a rollback.
  void install(const Layers& layers) {
    const char* keys[] = {"in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a"};
    for (std::size_t i = 0; i < layers.size(); ++i) {
      updateModule(keys[i], nn::ModuleChildren::Item(std::shared_ptr<nn::Module>(layers[i])));
    }
  }
  // Held as the base type so that a slot accepts a plain or a quantized layer.
  std::shared_ptr<nn::Linear> qkv, z, b, a;
};

TEST(Qwen35FourGDN, SwitchParsing) {
  struct Row {
    std::optional<std::string_view> value;
    bool enabled;
  };
  for (const auto& row : std::vector<Row>{{std::nullopt, true},
                                          {"1", true},
                                          {"yes", true},
                                          {"", true},
                                          {"0", false},
                                          {"  FALSE \n", false},
                                          {"Off", false},
                                          {"of", true},
                                          // Unicode spaces and line separators are trimmed too;
                                          // a zero-width space is not whitespace.
                                          {"\u00A0off\u3000", false},
                                          {"\u2003FALSE\u2028", false},
                                          {"\t0\u0085", false},
                                          {"\u200Boff", true}}) {
    EXPECT_EQ(qwen35FourGDNSwitch(row.value), row.enabled)
        << (row.value ? std::string(*row.value) : "<unset>");
  }
  // Compares against the variable as this process sees it, so the test passes whichever way the
  // environment is set.
  const char* env = std::getenv("MLX_QWEN_FOUR_GDN");
  EXPECT_EQ(qwen35FourGDNEnabled(),
            qwen35FourGDNSwitch(env ? std::optional<std::string_view>(env) : std::nullopt));
}

TEST(FusedQuantizedProjections, FusedOutputIsTheConcatenationAndViewsAreRowSlices) {
  Projections owner;
  auto x = mx::random::normal({3, 128});
  std::vector<mx::array> separate;
  // Outputs and originals are collected before prepare, which replaces the owner's layers.
  for (const auto& l : owner.layers()) separate.push_back((*l)(x));
  auto originals = owner.layers();

  FusedQuantizedLinearProjectionCache cache;
  ASSERT_TRUE(cache.prepare(true, owner.layers(), [&](const Layers& l) { owner.install(l); }));
  ASSERT_TRUE(cache.isPrepared());
  EXPECT_EQ(cache.state(), State::ready);
  auto fused = (*cache.fused())(x);
  EXPECT_EQ(fused.shape(), (mx::Shape{3, 136}));
  EXPECT_TRUE(mx::allclose(fused, mx::concatenate(separate, -1), 1e-6, 1e-6).item<bool>());

  // Running sums of the output widths 96, 32, 4 and 4; view i covers rows offsets[i] up to
  // offsets[i + 1].
  const int offsets[] = {0, 96, 128, 132, 136};
  auto views = owner.layers();
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_NE(views[i], originals[i]) << "layer " << i << " was not replaced";
    auto view = std::dynamic_pointer_cast<nn::QuantizedLinear>(views[i]);
    ASSERT_TRUE(view);
    // A view exposes nothing trainable.
    EXPECT_TRUE(view->trainableParameters().flattened().empty());
    // Only rows are cut. The second axis counts packed words, here 128 inputs * 4 bits / 32 = 16,
    // and stays whole.
    auto want = mx::slice(cache.fused()->weight, {offsets[i], 0},
                          {offsets[i + 1], cache.fused()->weight.shape(1)});
    EXPECT_TRUE(mx::array_equal(view->weight, want).item<bool>()) << "layer " << i;
    EXPECT_TRUE(mx::allclose((*view)(x), separate[i], 1e-6, 1e-6).item<bool>()) << "layer " << i;
  }
}

TEST(FusedQuantizedProjections, PreparedOnceUntilInvalidated) {
  Projections owner;
  FusedQuantizedLinearProjectionCache cache;
  auto install = [&](const Layers& l) { owner.install(l); };
  ASSERT_TRUE(cache.prepare(true, owner.layers(), install));
  auto first = cache.fused();
  // The owner now holds the views, yet a ready cache accepts them and keeps its fused layer.
  EXPECT_TRUE(cache.prepare(true, owner.layers(), install));
  EXPECT_EQ(cache.fused(), first);
  cache.invalidate();
  EXPECT_EQ(cache.state(), State::unprepared);
  EXPECT_FALSE(cache.isPrepared());
  ASSERT_TRUE(cache.prepare(true, owner.layers(), install));
  // Fused anew, this time from the views. first still owns the old layer, so its address cannot be
  // reused and the comparison is meaningful.
  EXPECT_NE(cache.fused(), first);
}

TEST(FusedQuantizedProjections, IncompatibleLayersMakeTheCacheIneligible) {
  mx::random::seed(32);
  // Built from ready-made parts to leave out the quantization biases: 16 words of 4-bit codes make
  // 128 inputs, and 128 / 64 gives the 2 scales per row. Its dimensions therefore match the layer
  // it is paired with.
  auto noBiases = std::make_shared<nn::QuantizedLinear>(
      mx::zeros({8, 16}, mx::uint32), std::nullopt, mx::zeros({8, 2}), std::nullopt, 64, 4);
  struct Row {
    const char* what;
    Layers layers;
  };
  // Apart from the single layer, each row pairs two layers that disagree in one respect. The mode
  // row uses group size 32 on both sides so that only the mode differs.
  std::vector<Row> rows{
      {"single layer", {quantized(128, 8)}},
      {"plain linear", {quantized(128, 8), std::make_shared<nn::Linear>(128, 8, false)}},
      {"bias",
       {quantized(128, 8), std::make_shared<nn::QuantizedLinear>(mx::random::normal({8, 128}),
                                                                 mx::zeros({8}), 64, 4)}},
      {"bits", {quantized(128, 8), quantized(128, 8, 64, 8)}},
      {"group size", {quantized(128, 8), quantized(128, 8, 32, 4)}},
      {"mode", {quantized(128, 8, 32, 4), quantized(128, 8, 32, 4, nn::QuantizationMode::Mxfp4)}},
      {"input width", {quantized(128, 8), quantized(256, 8)}},
      {"quantization biases", {quantized(128, 8), noBiases}},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(fuseQuantizedLinearProjections(row.layers).has_value()) << row.what;
    FusedQuantizedLinearProjectionCache cache;
    int installs = 0;
    auto install = [&](const Layers&) { ++installs; };
    EXPECT_FALSE(cache.prepare(true, row.layers, install)) << row.what;
    EXPECT_EQ(cache.state(), State::ineligible) << row.what;
    // Asking again gives the same refusal without calling install; only invalidate takes the cache
    // out of the ineligible state.
    EXPECT_FALSE(cache.prepare(true, row.layers, install)) << row.what;
    EXPECT_EQ(installs, 0) << row.what;
    cache.invalidate();
    EXPECT_EQ(cache.state(), State::unprepared) << row.what;
  }
}

TEST(FusedQuantizedProjections, FailedInstallationIsRolledBack) {
  Projections owner;
  auto originals = owner.layers();
  FusedQuantizedLinearProjectionCache cache;
  int calls = 0;
  // Call 0 throws before touching the owner, and the next call, the rollback, goes through.
  auto failOnce = [&](const Layers& l) {
    if (calls++ == 0) throw std::runtime_error("slot refused");
    owner.install(l);
  };
  try {
    cache.prepare(true, owner.layers(), failOnce);
    FAIL() << "expected FusedQuantizedLinearPreparationError";
  } catch (const FusedQuantizedLinearPreparationError& e) {
    EXPECT_STREQ(e.what(),
                 "unable to install fused projection views (slot refused); the original "
                 "projections were restored");
    EXPECT_FALSE(e.rollbackError);
  }
  // Compares pointers: the owner holds the very same layer objects, not equal copies.
  EXPECT_EQ(owner.layers(), originals);
  // A failed installation leaves the cache ineligible rather than unprepared, and it keeps no
  // fused layer.
  EXPECT_EQ(cache.state(), State::ineligible);
  EXPECT_EQ(cache.fused(), nullptr);

  FusedQuantizedLinearProjectionCache second;
  int attempt = 0;
  // The counter gives the two failures different texts, so the message shows which came from
  // installing the views and which from restoring the sources.
  auto alwaysFail = [&](const Layers&) {
    throw std::runtime_error(++attempt == 1 ? "views refused" : "sources refused");
  };
  try {
    second.prepare(true, owner.layers(), alwaysFail);
    FAIL() << "expected FusedQuantizedLinearPreparationError";
  } catch (const FusedQuantizedLinearPreparationError& e) {
    EXPECT_STREQ(e.what(),
                 "unable to install fused projection views (views refused); restoring the "
                 "original projections also failed (sources refused)");
    // Set only when the restore fails too; the first half of the test sees it empty.
    EXPECT_TRUE(e.rollbackError);
  }
}

TEST(FusedQuantizedProjections, DisabledNeverFuses) {
  Projections owner;
  auto install = [&](const Layers& l) { owner.install(l); };
  FusedQuantizedLinearProjectionCache cache;
  EXPECT_FALSE(cache.prepare(false, owner.layers(), install));
  // A disabled call leaves the state untouched, so the enabled call that follows can still fuse.
  EXPECT_EQ(cache.state(), State::unprepared);
  ASSERT_TRUE(cache.prepare(true, owner.layers(), install));
  // The flag wins over a ready cache: the caller is told not to use the fused layer although one
  // exists.
  EXPECT_FALSE(cache.prepare(false, owner.layers(), install));
  FusedQuantizedLinearProjectionCache ineligible;
  // A single layer makes this cache ineligible, and the disabled call after it must return false
  // as well.
  EXPECT_FALSE(ineligible.prepare(true, {owner.qkv}, install));
  EXPECT_FALSE(ineligible.prepare(false, {owner.qkv}, install));
}

}  // namespace
}  // namespace VantrelCommon
