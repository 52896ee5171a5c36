/*
 * Checks gradients and optimizer steps against numbers obtained another way: finite differences
 * for the gradients, and arithmetic worked out in the test for the optimizers. A two-layer model
 * and a mean squared loss feed valueAndGrad, whose gradient tree uses the same paths as the
 * model's parameters and goes straight into an optimizer's update(). A last test runs the whole
 * loop and expects the loss to fall.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "nn/Layers.h"

namespace {

namespace mx = mlx::core;

class TwoLayer : public nn::Module {
 public:
  TwoLayer() {
    first = std::make_shared<nn::Linear>(3, 4);
    second = std::make_shared<nn::Linear>(4, 2);
    registerModule("first", first);
    registerModule("second", second);
  }
  mx::array operator()(const mx::array& x) { return (*second)(mx::tanh((*first)(x))); }
  std::shared_ptr<nn::Linear> first;
  std::shared_ptr<nn::Linear> second;
};

// Takes the base class to fit valueAndGrad; the reference cast throws std::bad_cast for any other
// model. args holds the input and then the target, and the loss is the first result.
std::vector<mx::array> mseLoss(nn::Module& m, const std::vector<mx::array>& args) {
  auto& model = dynamic_cast<TwoLayer&>(m);
  auto d = mx::subtract(model(args[0]), args[1]);
  return {mx::mean(mx::square(d))};
}

TEST(TrainingTest, ValueAndGradMatchesFiniteDifferences) {
  // Seeded before the model is built, so that its weights as well as the data repeat from run to
  // run.
  mx::random::seed(11);
  auto model = std::make_shared<TwoLayer>();
  auto x = mx::random::normal({5, 3});
  auto y = mx::random::normal({5, 2});
  auto step = nn::valueAndGrad(mseLoss);
  auto [loss, grads] = step(*model, {x, y});
  ASSERT_EQ(grads.flattened().size(), 4u);

  const auto originalLoss = mseLoss(*model, {x, y})[0].item<float>();
  EXPECT_NEAR(loss[0].item<float>(), originalLoss, 1e-6f);
  // The model holds its own arrays again.
  EXPECT_FALSE(model->first->weight.has_primitive() && model->first->weight.is_tracer());

  // A smaller step would let float32 rounding, which is divided by 2h, swamp the difference; a
  // larger one adds curvature error.
  const float h = 1e-3f;
  // Covers 16 elements in the first layer and 10 in the second, with two loss evaluations for
  // each.
  for (auto& [path, g] : grads.flattened()) {
    auto params = model->parameters().flattened();
    mx::array p = mx::array(0.0f);
    for (auto& [k, a] : params) {
      if (k == path) p = a;
    }
    auto flat = mx::flatten(p);
    mx::eval(flat, g);
    auto gv = mx::flatten(g);
    for (int i = 0; i < static_cast<int>(flat.size()); ++i) {
      // Shifts element i alone by delta, measures the loss, then puts the original array back, so
      // that both calls below start from the same model.
      auto bump = [&](float delta) {
        auto e = mx::zeros({static_cast<int>(flat.size())});
        e = mx::scatter(e, mx::array({i}), mx::full({1, 1}, delta), 0);
        nn::ModuleParameters u =
            nn::ModuleParameters::unflattened({{path, mx::reshape(mx::add(flat, e), p.shape())}});
        model->update(u);
        auto l = mseLoss(*model, {x, y})[0].item<float>();
        model->update(nn::ModuleParameters::unflattened({{path, p}}));
        return l;
      };
      // Central difference: with h = 0.001 the change in loss is divided by 0.002.
      const float numeric = (bump(h) - bump(-h)) / (2 * h);
      EXPECT_NEAR(mx::take(gv, mx::array(i)).item<float>(), numeric, 2e-3f)
          << path << "[" << i << "]";
    }
  }
}

TEST(TrainingTest, FrozenParametersGetNoGradient) {
  auto model = std::make_shared<TwoLayer>();
  model->first->freeze();
  auto [_, grads] = nn::valueAndGrad(mseLoss)(*model, {mx::ones({1, 3}), mx::zeros({1, 2})});
  std::vector<std::string> keys;
  for (auto& [k, g] : grads.flattened()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("second.weight", "second.bias"));
}

struct OneParameter : nn::Module {
  OneParameter() { registerParameter("w", w); }
  mx::array w = mx::array({1.0f, -2.0f});
};

// Evaluates first, because a lazy array has no data to read until then.
std::vector<float> values(const mx::array& a) {
  mx::eval(a);
  return {a.data<float>(), a.data<float>() + a.size()};
}

TEST(TrainingTest, OptimizerStepsMatchHandComputation) {
  const std::vector<float> g = {0.5f, -0.25f};
  nn::ModuleParameters gradients;
  gradients.set("w", mx::array(g.data(), {2}));

  {  // SGD with momentum 0.9: v = g, p -= lr·v; second step v = 0.9·g + g.
    auto m = std::make_shared<OneParameter>();
    // For w[1] the first step gives -2 + 0.1 * 0.25 = -1.975; the second adds 0.1 * 1.9 * 0.25 =
    // 0.0475, giving -1.9275.
    nn::SGD sgd(0.1f, 0.9f);
    sgd.update(*m, gradients);
    auto w = values(m->w);
    EXPECT_NEAR(w[0], 1.0f - 0.1f * 0.5f, 1e-6f);
    sgd.update(*m, gradients);
    w = values(m->w);
    EXPECT_NEAR(w[1], -2.0f + 0.1f * 0.25f + 0.1f * 1.9f * 0.25f, 1e-6f);
    EXPECT_EQ(sgd.innerState().size(), 1u);
  }
  {  // Adam step 1: m = 0.1·g, v = 0.001·g², p -= lr·m/(√v + ε).
    auto m = std::make_shared<OneParameter>();
    nn::Adam adam(0.01f);
    adam.update(*m, gradients);
    auto w = values(m->w);
    for (int i = 0; i < 2; ++i) {
      // For g = 0.5, mi is 0.05 and the root of vi about 0.0158, so w[0] moves by about 0.0316,
      // over three times the learning rate.
      const double mi = 0.1 * g[i], vi = 0.001 * g[i] * g[i];
      const double expected = (i == 0 ? 1.0 : -2.0) - 0.01 * mi / (std::sqrt(vi) + 1e-8);
      EXPECT_NEAR(w[i], expected, 1e-6) << i;
    }
  }
  {  // Adam with bias correction moves by lr·sign(g) on the first step.
    auto m = std::make_shared<OneParameter>();
    // Correction divides m by 0.1 and v by 0.001, leaving g / |g|, so the size of the gradient
    // drops out.
    nn::Adam adam(0.01f, 0.9f, 0.999f, 1e-8f, true);
    adam.update(*m, gradients);
    auto w = values(m->w);
    EXPECT_NEAR(w[0], 1.0f - 0.01f, 1e-5f);
    EXPECT_NEAR(w[1], -2.0f + 0.01f, 1e-5f);
  }
  {  // AdamW decays first: p·(1 - lr·wd), then the Adam step.
    auto m = std::make_shared<OneParameter>();
    nn::AdamW adamw(0.01f, 0.9f, 0.999f, 1e-8f, 0.1f);
    adamw.update(*m, gradients);
    auto w = values(m->w);
    // The decay gives 0.999, and the Adam step of about 0.0316 is then taken from that.
    const double decayed = 1.0 * (1 - 0.01 * 0.1);
    EXPECT_NEAR(w[0], decayed - 0.01 * 0.05 / (std::sqrt(0.001 * 0.25) + 1e-8), 1e-6);
  }
  {  // A gradient for a parameter the model lacks is refused.
    auto m = std::make_shared<OneParameter>();
    nn::SGD sgd(0.1f);
    nn::ModuleParameters wrong;
    wrong.set("v", mx::zeros({2}));
    EXPECT_THROW(sgd.update(*m, wrong), nn::UpdateError);
  }
}

TEST(TrainingTest, OneTrainingLoopReducesTheLoss) {
  mx::random::seed(3);
  auto model = std::make_shared<TwoLayer>();
  auto x = mx::random::normal({16, 3});
  auto y = mx::random::normal({16, 2});
  auto step = nn::valueAndGrad(mseLoss);
  nn::AdamW optimizer(0.05f);
  const float start = mseLoss(*model, {x, y})[0].item<float>();
  for (int i = 0; i < 50; ++i) {
    auto [loss, grads] = step(*model, {x, y});
    optimizer.update(*model, grads);
    // Optimizer state and parameters are evaluated together in each pass; otherwise the lazy graph
    // would grow across all 50 steps.
    auto state = optimizer.innerState();
    for (auto& [_, p] : model->parameters().flattened()) state.push_back(p);
    mx::eval(state);
  }
  EXPECT_LT(mseLoss(*model, {x, y})[0].item<float>(), start * 0.8f);
}

}  // namespace
