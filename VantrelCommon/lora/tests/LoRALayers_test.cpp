/*
 * Checks LoRA and DoRA layers wrapped around dense and quantized linear bases. Most tests build a
 * base from fixed seeds, wrap it with a factory, and perturb the adapter so that it changes the
 * output; they then compare outputs, parameter keys or array identities with the base. The adapter
 * can be switched off, fused into the weight or reverted to the base, and the tests pin how these
 * differ. The later tests compare gradients with a plain matrix composition differentiated by MLX
 * itself. Seeds are set on MLX's global generator, so the order of random draws matters.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/lora/LoRALayer.h"
#include "nn/ModuleReplacement.h"
#include "nn/ValueAndGrad.h"
#include "support/ToyLoRAModel.h"

namespace {

using namespace VantrelCommon;
using loratest::maxDifference;

// Sorting makes the result independent of the order in which a module lists its parameters, so
// expected lists must be sorted too.
std::vector<std::string> trainableKeys(const nn::Module& m) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : m.trainableParameters().flattened()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The fixed seed gives the same weights on each call with the same sizes, so a quantized base made
// from this starts from the dense one's values. It also resets the global generator: later draws
// continue from this seed unless the test sets its own. Weights are stored as {out, in}.
std::shared_ptr<nn::Linear> denseBase(bool bias = true, int in = 64, int out = 24) {
  mx::random::seed(1);
  auto w = mx::random::normal({out, in});
  std::optional<mx::array> b;
  if (bias) b = mx::random::normal({out});
  return std::make_shared<nn::Linear>(w, b);
}

// The group size must divide the 64 inputs: 32 gives two groups per row and 16 gives four.
std::shared_ptr<nn::QuantizedLinear> quantizedBase(bool bias = true, int groupSize = 32,
                                                   int bits = 4) {
  auto dense = denseBase(bias);
  return nn::QuantizedLinear::from(*dense, groupSize, bits);
}

// One base and adapter pairing. The base is a factory, so a test that changes a layer cannot
// affect the next. The dora flag selects the looser tolerance where the magnitude scaling brings
// in rounding.
struct LayerCase {
  std::string name;
  std::function<std::shared_ptr<nn::Linear>()> base;
  std::function<std::shared_ptr<nn::Linear>(const nn::Linear&)> wrap;
  std::vector<std::string> trainable;
  bool dora;
};

std::vector<LayerCase> layerCases() {
  // Rank 4 and scale 2; the gradient tests repeat that scale as a literal in their plain formulas,
  // so the two must change together.
  auto lora = [](const nn::Linear& l) { return LoRALinear::from(l, 4, 2.0f, 0.0f); };
  auto dora = [](const nn::Linear& l) { return DoRALinear::from(l, 4, 2.0f, 0.0f); };
  return {
      {"LoRALinear", [] { return denseBase(); }, lora, {"lora_a", "lora_b"}, false},
      {"QLoRALinear", [] { return quantizedBase(); }, lora, {"lora_a", "lora_b"}, false},
      {"DoRALinear", [] { return denseBase(); }, dora, {"lora_a", "lora_b", "m"}, true},
      {"QDoRALinear", [] { return quantizedBase(); }, dora, {"lora_a", "lora_b", "m"}, true},
  };
}

// Gives the adapter a non-zero B (and, for DoRA, magnitudes off the row norms).
void perturb(nn::Linear& layer) {
  mx::random::seed(9);
  // Only keys the layer really has are collected: a LoRA layer gets a new B, a DoRA layer also
  // gets magnitudes 1.3 times as large. The base arrays are not in the update and keep their
  // values.
  std::vector<std::pair<std::string, mx::array>> values;
  for (const auto& [k, a] : layer.parameters().flattened()) {
    if (k == "lora_b") values.emplace_back(k, mx::random::normal(a.shape()));
    if (k == "m") values.emplace_back(k, mx::multiply(a, mx::array(1.3f)));
  }
  layer.update(nn::ModuleParameters::unflattened(values));
}

TEST(LoRALayersTest, NewLayersGiveTheBaseOutputAndFreezeOnlyTheBase) {
  mx::random::seed(3);
  const auto x = mx::random::normal({2, 3, 64});
  for (const auto& c : layerCases()) {
    auto base = c.base();
    auto layer = c.wrap(*base);
    EXPECT_EQ(layer->typeName(), "VantrelCommon::" + c.name);
    // A new DoRA layer still multiplies by magnitude over row norm, which is 1 only up to
    // rounding, hence 1e-4 instead of 1e-6.
    EXPECT_LT(maxDifference((*layer)(x), (*base)(x)), c.dora ? 1e-4f : 0.0f + 1e-6f) << c.name;
    EXPECT_EQ(trainableKeys(*layer), c.trainable) << c.name;
    // An explicit request to freeze an adapter key is ignored.
    layer->unfreeze();
    layer->freeze(true, std::vector<std::string>{"lora_a", "weight"});
    auto keys = trainableKeys(*layer);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "weight"), 0) << c.name;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "lora_a"), 1) << c.name;
    // The bias was not in the initial trainable list, so unfreeze() released it, and freeze()
    // leaves it alone because it was not named.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "bias"), 1) << c.name;
  }
}

TEST(LoRALayersTest, DisabledAdaptersGiveTheBaseOutput) {
  mx::random::seed(4);
  const auto x = mx::random::normal({3, 64});
  for (const auto& c : layerCases()) {
    auto base = c.base();
    auto layer = c.wrap(*base);
    perturb(*layer);
    auto* adapter = dynamic_cast<LoRALayer*>(layer.get());
    ASSERT_TRUE(adapter) << c.name;
    // Without this check the zero difference below would prove nothing, since an adapter without
    // effect would pass as well.
    EXPECT_GT(maxDifference((*layer)(x), (*base)(x)), 1e-2f) << c.name;
    adapter->loraEnabled(false);
    EXPECT_FALSE(adapter->loraEnabled());
    // The match is exact, not within a tolerance: the disabled path must do the base's own
    // computation, and DoRA must skip its magnitude scaling too.
    EXPECT_EQ(maxDifference((*layer)(x), (*base)(x)), 0.0f) << c.name;
  }
}

TEST(LoRALayersTest, ResidualFormIncludesTheAdapter) {
  mx::random::seed(5);
  const auto x = mx::random::normal({2, 64});
  const auto residual = mx::random::normal({2, 24});
  for (const auto& c : layerCases()) {
    auto layer = c.wrap(*c.base());
    perturb(*layer);
    // The residual has the output width of 24. The sum may be computed in another order inside the
    // layer, so rounding is allowed for.
    EXPECT_LT(maxDifference(layer->withResidual(x, residual), mx::add(residual, (*layer)(x))),
              1e-4f)
        << c.name;
  }
}

TEST(LoRALayersTest, FusedMergesTheAdapterWhateverItsSwitch) {
  mx::random::seed(6);
  const auto x = mx::random::normal({4, 64});
  for (const auto& c : layerCases()) {
    auto layer = c.wrap(*c.base());
    perturb(*layer);
    // The reference output is taken while the adapter is on. Its lazy graph is already built here,
    // so turning the switch off next does not change it.
    const auto adapted = (*layer)(x);
    dynamic_cast<LoRALayer&>(*layer).loraEnabled(false);
    auto fused = std::dynamic_pointer_cast<nn::Linear>(dynamic_cast<LoRALayer&>(*layer).fused());
    ASSERT_TRUE(fused) << c.name;
    const bool quantized = c.name.starts_with("Q");
    EXPECT_EQ(fused->typeName(), quantized ? "nn::QuantizedLinear" : "nn::Linear") << c.name;
    // A quantized base is quantized again after the merge.
    const float tolerance = quantized ? 0.15f * mx::max(mx::abs(adapted)).item<float>() : 1e-4f;
    EXPECT_LT(maxDifference((*fused)(x), adapted), tolerance) << c.name;
  }
}

TEST(LoRALayersTest, RevertedHoldsTheWrappedArraysAndBiasesStayAsTheyWere) {
  for (bool bias : {true, false}) {
    auto dense = denseBase(bias);
    auto quantized = quantizedBase(bias);
    for (const auto& layer :
         {LoRALinear::from(*dense, 4, 1.0f, 0.0f), DoRALinear::from(*dense, 4, 1.0f, 0.0f)}) {
      auto reverted =
          std::dynamic_pointer_cast<nn::Linear>(dynamic_cast<LoRALayer&>(*layer).reverted());
      ASSERT_EQ(reverted->typeName(), "nn::Linear");
      // Equal ids mean the same MLX array, so reverting hands back the wrapped weight itself and
      // not a copy or a recomputed one.
      EXPECT_EQ(reverted->weight.id(), dense->weight.id());
      EXPECT_EQ(reverted->bias.has_value(), bias);
      auto fused = std::dynamic_pointer_cast<nn::Linear>(dynamic_cast<LoRALayer&>(*layer).fused());
      EXPECT_EQ(fused->bias.has_value(), bias);
    }
    for (const auto& layer : {LoRALinear::from(*quantized, 4, 1.0f, 0.0f),
                              DoRALinear::from(*quantized, 4, 1.0f, 0.0f)}) {
      auto reverted = std::dynamic_pointer_cast<nn::QuantizedLinear>(
          dynamic_cast<LoRALayer&>(*layer).reverted());
      ASSERT_TRUE(reverted);
      EXPECT_EQ(reverted->typeName(), "nn::QuantizedLinear");
      EXPECT_EQ(reverted->weight.id(), quantized->weight.id());
      EXPECT_EQ(reverted->scales.id(), quantized->scales.id());
      // Here biases are the offsets of the quantization groups, while bias in the next check is
      // the layer's optional additive term.
      EXPECT_EQ(reverted->biases->id(), quantized->biases->id());
      EXPECT_EQ(reverted->bias.has_value(), bias);
      EXPECT_EQ(reverted->groupSize(), 32);
      EXPECT_EQ(reverted->bits(), 4);
    }
  }
}

TEST(LoRALayersTest, FactoriesPickTheQuantizedClassesAndCopyTheTrainingMode) {
  // 4096 inputs at 4 bits take 16384 bits per row, which is 512 words of 32 bits. The packed width
  // thus differs from the input width, and an adapter sized from the weight's shape would come out
  // wrong.
  auto quantized = nn::QuantizedLinear(512 * 8, 16, false, 64, 4);
  ASSERT_EQ(quantized.weight.shape(1), 512);
  for (bool training : {true, false}) {
    // The mode is set before wrapping because the factories read it at that moment. Both values
    // are tried, so a fixed default cannot pass.
    quantized.train(training);
    auto lora = LoRALinear::from(quantized, 6, 1.0f, 0.0f);
    auto dora = DoRALinear::from(quantized, 6, 1.0f, 0.0f);
    EXPECT_EQ(lora->typeName(), "VantrelCommon::QLoRALinear");
    EXPECT_EQ(dora->typeName(), "VantrelCommon::QDoRALinear");
    EXPECT_EQ(lora->training(), training);
    EXPECT_EQ(dora->training(), training);
    // The adapter sees the unpacked input width: 512 words of eight 4-bit codes.
    EXPECT_EQ(dynamic_cast<QLoRALinear&>(*lora).loraA.shape(), (mx::Shape{4096, 6}));
    EXPECT_EQ(dynamic_cast<QLoRALinear&>(*lora).loraB.shape(), (mx::Shape{6, 16}));
    // DoRA keeps one magnitude per output row, so this follows the 16 outputs and not the rank.
    EXPECT_EQ(dynamic_cast<QDoRALinear&>(*dora).magnitude.shape(), (mx::Shape{16}));
  }
}

TEST(LoRALayersTest, AdapterArraysStandUnderTheProjectionsPath) {
  loratest::ToyLoRAModel model(32, 8, 1);
  auto lora = LoRALinear::from(*model.layers[0]->attn->qProj, 2, 1.0f, 0.0f);
  nn::replaceModules(model, {{"layers.0.attn.q_proj", lora}});
  std::vector<std::string> keys;
  for (const auto& [k, _] : model.parameters().flattened()) {
    if (k.starts_with("layers.0.attn.q_proj")) keys.push_back(k);
  }
  // The keys are compared unsorted, so this also pins their order: the weight first, then A and B.
  // The projection has no bias.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"layers.0.attn.q_proj.weight", "layers.0.attn.q_proj.lora_a",
                                      "layers.0.attn.q_proj.lora_b"}));
}

TEST(LoRALayersTest, SetLoRAEnabledSwitchesEveryAdapterOfATree) {
  loratest::ToyLoRAModel model(32, 8, 2);
  loratest::randomize(model, 2);
  const auto x = loratest::tokens({1, 2, 3});
  // The reference output is computed on the untouched tree, before projections are swapped.
  const auto base = model(x, std::nullopt);
  for (int i = 0; i < 2; ++i) {
    auto lora = LoRALinear::from(*model.layers[i]->mlp->upProj, 2, 1.0f, 0.0f);
    // A fresh adapter adds nothing, so without this the model's output would not move and the
    // switch could not be observed.
    perturb(*lora);
    nn::replaceModules(model, {{"layers." + std::to_string(i) + ".mlp.up_proj", lora}});
  }
  EXPECT_GT(maxDifference(model(x, std::nullopt), base), 1e-3f);
  setLoRAEnabled(model, false);
  EXPECT_EQ(maxDifference(model(x, std::nullopt), base), 0.0f);
  // Turning the adapters back on restores their effect, which shows that disabling did not clear
  // their arrays.
  setLoRAEnabled(model, true);
  EXPECT_GT(maxDifference(model(x, std::nullopt), base), 1e-3f);
}

}  // namespace

namespace {

// The adapter products run on the kernels; their gradients must be those of the plain
// composition y + s·(x·A)·B.
TEST(LoRALayersTest, GradientsAreThoseOfThePlainComposition) {
  auto base = denseBase(true, 64, 24);
  auto layer = LoRALinear::from(*base, 4, 2.0f, 0.0f);
  // The gradient of A contains B as a factor. With the B of a new layer, which is zero, it would
  // vanish and the comparison for A would say nothing.
  perturb(*layer);
  mx::random::seed(8);
  const auto x = mx::random::normal({2, 5, 64});
  const auto target = mx::random::normal({2, 5, 24});
  // The loss calls the layer through the module argument, so its trainable parameters are what
  // gets differentiated; the input and target travel as plain arrays.
  auto step = nn::valueAndGrad([&](nn::Module& m, const std::vector<mx::array>& a) {
    auto d = mx::subtract(dynamic_cast<nn::Linear&>(m)(a[0]), a[1]);
    return std::vector<mx::array>{mx::sum(mx::square(d))};
  });
  auto [_, gradients] = step(*layer, {x, target});
  auto& l = dynamic_cast<LoRALinear&>(*layer);
  // Only A and B are arguments here; weight and bias are captured and act as constants, as they do
  // in the frozen layer. The weight is transposed because it is stored as {out, in}.
  auto plain = [&](const std::vector<mx::array>& ab) {
    auto y = mx::add(mx::add(mx::matmul(x, mx::transpose(l.weight)), *l.bias),
                     mx::multiply(mx::array(2.0f), mx::matmul(mx::matmul(x, ab[0]), ab[1])));
    return mx::sum(mx::square(mx::subtract(y, target)));
  };
  auto expected = mx::grad(plain, std::vector<int>{0, 1})({l.loraA, l.loraB});
  // The bound is relative to the largest expected entry, since gradients of a summed square grow
  // with the batch and output sizes.
  EXPECT_LT(maxDifference(gradients.find("lora_a")->value(), expected[0]),
            1e-3f * mx::max(mx::abs(expected[0])).item<float>());
  EXPECT_LT(maxDifference(gradients.find("lora_b")->value(), expected[1]),
            1e-3f * mx::max(mx::abs(expected[1])).item<float>());
}

}  // namespace

namespace {

// A LoRA layer over `base` passes x's gradient on as the base's dequantized weight does.
void expectGradientsOfTheDequantizedBase(const std::shared_ptr<nn::QuantizedLinear>& base,
                                         const mx::array& x) {
  // The layer is left unperturbed on purpose: with B at zero the adapter adds nothing to the
  // output or to the gradient of x, so the plain formula can leave it out.
  auto layer = LoRALinear::from(*base, 4, 2.0f, 0.0f);
  auto loss = [&](const std::vector<mx::array>& in) {
    return mx::sum(mx::square((*layer)(in[0])));
  };
  auto plain = [&](const std::vector<mx::array>& in) {
    // The bias is dereferenced without a check, so callers must pass a base that has one.
    auto y = mx::add(mx::matmul(in[0], mx::transpose(base->dequantizedWeight())), *base->bias);
    return mx::sum(mx::square(y));
  };
  const auto g = mx::grad(loss)({x})[0];
  const auto expected = mx::grad(plain)({x})[0];
  EXPECT_LT(maxDifference(g, expected), 1e-3f * mx::max(mx::abs(expected)).item<float>());
}

// Adapters before a quantized base learn through its product: the input gradient of the
// quantized layer is that of the dequantized weight.
TEST(LoRALayersTest, GradientsReachThroughAQuantizedBase) {
  mx::random::seed(12);
  expectGradientsOfTheDequantizedBase(quantizedBase(true), mx::random::normal({3, 7, 64}));
}

// A base in groups of 16 (which only the kernels multiply): fusing quantizes the merged weight in
// groups of 16 again, and the gradients reach through its dequantized weight.
TEST(LoRALayersTest, BasesInGroupsOf16FuseAndTakeGradients) {
  mx::random::seed(13);
  const auto x = mx::random::normal({3, 64});
  auto lora = [](const nn::Linear& l) { return LoRALinear::from(l, 4, 2.0f, 0.0f); };
  auto dora = [](const nn::Linear& l) { return DoRALinear::from(l, 4, 2.0f, 0.0f); };
  // The first entry spells out the pair type, which lets the second be written with bare braces.
  for (const auto& [name, wrap] :
       {std::pair<std::string, std::function<std::shared_ptr<nn::Linear>(const nn::Linear&)>>{
            "LoRA", lora},
        {"DoRA", dora}}) {
    auto base = quantizedBase(true, 16, 6);
    auto layer = wrap(*base);
    perturb(*layer);
    const auto adapted = (*layer)(x);
    auto fused =
        std::dynamic_pointer_cast<nn::QuantizedLinear>(dynamic_cast<LoRALayer&>(*layer).fused());
    ASSERT_TRUE(fused) << name;
    EXPECT_EQ(fused->groupSize(), 16) << name;
    // Six bits give 64 levels per group against 16 for four bits, so the bound is 5% of the peak
    // output, tighter than the 15% used for the 4-bit bases.
    EXPECT_LT(maxDifference((*fused)(x), adapted), 0.05f * mx::max(mx::abs(adapted)).item<float>())
        << name;
  }
  expectGradientsOfTheDequantizedBase(quantizedBase(true, 16, 6), x);
}

}  // namespace

namespace {

// DoRA's row norm is outside the gradient: the gradients are those of m/n·(x·Wᵀ + s·x·A·B) + b
// with n the row norms of W + s·Bᵀ·Aᵀ held at their value.
TEST(LoRALayersTest, DoRAGradientsHoldTheRowNormConstant) {
  auto base = denseBase(true, 64, 24);
  auto layer = DoRALinear::from(*base, 4, 2.0f, 0.0f);
  // Moves the magnitudes off the row norms as well, so the ratio m/n is no longer 1 and a gradient
  // that forgot it would be noticed.
  perturb(*layer);
  auto& d = dynamic_cast<DoRALinear&>(*layer);
  mx::random::seed(13);
  const auto x = mx::random::normal({6, 64});
  auto step = nn::valueAndGrad([&](nn::Module& m, const std::vector<mx::array>& a) {
    return std::vector<mx::array>{mx::sum(mx::square(dynamic_cast<nn::Linear&>(m)(a[0])))};
  });
  auto [_, gradients] = step(*layer, {x});
  // A·B has shape {64, 24}, so it is transposed to match the {24, 64} weight before the sum.
  const auto adapted =
      mx::add(d.weight, mx::multiply(mx::array(2.0f), mx::transpose(mx::matmul(d.loraA, d.loraB))));
  // Summing over axis 1 gives one norm per output row. It is computed outside the plain function,
  // so MLX sees a constant there; moved inside, it would add a term to the gradients of A and B.
  const auto norms = mx::sqrt(mx::sum(mx::square(adapted), 1));
  mx::eval(norms);
  auto plain = [&](const std::vector<mx::array>& p) {
    auto y = mx::add(mx::matmul(x, mx::transpose(d.weight)),
                     mx::multiply(mx::array(2.0f), mx::matmul(mx::matmul(x, p[0]), p[1])));
    // The ratio scales the base and adapter products together, and the bias is added afterwards,
    // unscaled.
    y = mx::add(mx::multiply(y, mx::divide(p[2], norms)), *d.bias);
    return mx::sum(mx::square(y));
  };
  const auto expected = mx::grad(plain, std::vector<int>{0, 1, 2})({d.loraA, d.loraB, d.magnitude});
  // The order must match the arguments of the plain function above: p[0] is A, p[1] is B and p[2]
  // the magnitude.
  const char* keys[] = {"lora_a", "lora_b", "m"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(maxDifference(gradients.find(keys[i])->value(), expected[i]),
              1e-3f * mx::max(mx::abs(expected[i])).item<float>())
        << keys[i];
  }
}

}  // namespace
