/*
 * Turns gradients into new parameter values, one array at a time. update passes the model's
 * parameters to applyGradients, which pairs each gradient with the parameter at the same path and
 * calls the virtual applySingle with that path's state vector; the results then go back into the
 * model. A rule that needs history fills the empty vector on its first step and overwrites it on
 * later ones, so the optimizer object must live as long as the training run.
 */
#include "nn/Optimizers.h"

#include <mlx/mlx.h>

#include <unordered_map>

namespace nn {

namespace {

// The constant takes the array's own dtype because a float32 array would promote a half-precision
// parameter to float32.
mx::array scalar(float v, const mx::array& like) {
  return mx::array(v, like.dtype());
}

}  // namespace

ModuleParameters Optimizer::applyGradients(const ModuleParameters& gradients,
                                           const ModuleParameters& parameters) {
  std::unordered_map<std::string, mx::array> byPath;
  for (auto& [path, a] : parameters.flattened()) byPath.emplace(path, a);
  std::vector<std::pair<std::string, mx::array>> updated;
  // Walks the gradients, not the parameters: a parameter without a gradient is absent from the
  // result and its state does not advance.
  for (auto& [path, g] : gradients.flattened()) {
    auto it = byPath.find(path);
    if (it == byPath.end()) {
      throw UpdateError(UpdateError::Kind::unhandledKeys, path,
                        "Unhandled keys [" + path + "] in the optimizer's parameters");
    }
    // state_[path] creates an empty vector when a path is first seen, which applySingle reads as
    // the first step.
    updated.emplace_back(path, applySingle(g, it->second, state_[path]));
  }
  return ModuleParameters::unflattened(updated);
}

void Optimizer::update(Module& model, const ModuleParameters& gradients) {
  model.update(applyGradients(gradients, model.parameters()));
}

std::vector<mx::array> Optimizer::innerState() const {
  std::vector<mx::array> out;
  for (const auto& [_, arrays] : state_) out.insert(out.end(), arrays.begin(), arrays.end());
  return out;
}

SGD::SGD(float learningRate, float momentum, float weightDecay, float dampening, bool nesterov)
    : Optimizer(learningRate),
      momentum(momentum),
      weightDecay(weightDecay),
      dampening(dampening),
      nesterov(nesterov) {}

mx::array SGD::applySingle(const mx::array& gradient, const mx::array& parameter,
                           std::vector<mx::array>& state) {
  auto g = gradient;
  // Decay joins the gradient before the momentum step, so the velocity accumulates it too.
  if (weightDecay != 0.0f) g = mx::add(g, mx::multiply(scalar(weightDecay, parameter), parameter));
  const auto lr = scalar(learningRate, parameter);
  if (momentum <= 0.0f) return mx::subtract(parameter, mx::multiply(lr, g));
  if (state.empty()) state.push_back(mx::zeros_like(parameter));
  auto v = mx::multiply(scalar(momentum, parameter), state[0]);
  // With momentum 0.9, no dampening and a gradient of 1 twice, v is 1, then 1.9. Dampening 0.1
  // scales the first step as well, giving 0.9.
  v = mx::add(v, dampening > 0.0f ? mx::multiply(scalar(1.0f - dampening, parameter), g) : g);
  state[0] = v;
  // Nesterov looks one step ahead: for g = 1 and v = 1 at momentum 0.9 the step is 1.9 instead of
  // 1.
  auto step = nesterov ? mx::add(g, mx::multiply(scalar(momentum, parameter), v)) : v;
  return mx::subtract(parameter, mx::multiply(lr, step));
}

Adam::Adam(float learningRate, float beta1, float beta2, float eps, bool biasCorrection)
    : Optimizer(learningRate),
      beta1(beta1),
      beta2(beta2),
      eps(eps),
      biasCorrection(biasCorrection) {}

mx::array Adam::adamStep(const mx::array& gradient, const mx::array& parameter,
                         std::vector<mx::array>& state) {
  // state: m, v, step count (float32 scalar).
  if (state.empty()) {
    // The count stays float32 whatever the parameter's dtype; in float16, adding 1 has no effect
    // from 2048 on.
    state = {mx::zeros_like(parameter), mx::zeros_like(parameter), mx::array(0.0f)};
  }
  auto m = mx::add(mx::multiply(scalar(beta1, parameter), state[0]),
                   mx::multiply(scalar(1.0f - beta1, parameter), gradient));
  auto v = mx::add(mx::multiply(scalar(beta2, parameter), state[1]),
                   mx::multiply(scalar(1.0f - beta2, parameter), mx::square(gradient)));
  auto t = mx::add(state[2], mx::array(1.0f));
  state = {m, v, t};
  const auto lr = scalar(learningRate, parameter);
  // Uncorrected first steps are larger: with the default betas m is 0.1·g and √v about 0.0316·|g|,
  // so the parameter moves by about 3.16·lr.
  if (!biasCorrection) {
    return mx::subtract(
        parameter, mx::divide(mx::multiply(lr, m), mx::add(mx::sqrt(v), scalar(eps, parameter))));
  }
  // The power and difference are taken in float32 and cast only at the end. At t = 1 with beta1
  // 0.9, c1 is 0.1, which turns m = 0.1·g back into g.
  auto c1 =
      mx::astype(mx::subtract(mx::array(1.0f), mx::power(mx::array(beta1), t)), parameter.dtype());
  auto c2 =
      mx::astype(mx::subtract(mx::array(1.0f), mx::power(mx::array(beta2), t)), parameter.dtype());
  auto mHat = mx::divide(m, c1);
  auto vHat = mx::divide(v, c2);
  return mx::subtract(parameter, mx::divide(mx::multiply(lr, mHat),
                                            mx::add(mx::sqrt(vHat), scalar(eps, parameter))));
}

mx::array Adam::applySingle(const mx::array& gradient, const mx::array& parameter,
                            std::vector<mx::array>& state) {
  return adamStep(gradient, parameter, state);
}

AdamW::AdamW(float learningRate, float beta1, float beta2, float eps, float weightDecay,
             bool biasCorrection)
    : Adam(learningRate, beta1, beta2, eps, biasCorrection), weightDecay(weightDecay) {}

mx::array AdamW::applySingle(const mx::array& gradient, const mx::array& parameter,
                             std::vector<mx::array>& state) {
  // Shrinks the parameter itself and leaves the gradient alone, so decay never enters m or v. With
  // a learning rate of 0.1 and decay 0.01 the factor is 0.999.
  auto decayed = mx::multiply(parameter, scalar(1.0f - learningRate * weightDecay, parameter));
  return adamStep(gradient, decayed, state);
}

}  // namespace nn
