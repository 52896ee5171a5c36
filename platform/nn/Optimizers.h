#pragma once

#include <mlx/array.h>

#include <map>
#include <string>
#include <vector>

#include "nn/Module.h"

namespace nn {

// Updates a module's parameters from gradients (a tree of the trainable parameters' shape).
// Per-parameter state is kept by parameter path. Scalars take the parameter's dtype.
class Optimizer {
 public:
  explicit Optimizer(float learningRate) : learningRate(learningRate) {}
  virtual ~Optimizer() = default;

  // Applies one step to every parameter named in gradients and writes the results into model.
  void update(Module& model, const ModuleParameters& gradients);
  // The new parameters for the given gradients (the model is not changed).
  ModuleParameters applyGradients(const ModuleParameters& gradients,
                                  const ModuleParameters& parameters);
  // Every state array, for evaluation together with the model.
  std::vector<mx::array> innerState() const;

  float learningRate;

 protected:
  // One parameter's step; state holds that parameter's arrays (empty on the first step).
  virtual mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                                std::vector<mx::array>& state) = 0;

 private:
  std::map<std::string, std::vector<mx::array>> state_;
};

// Stochastic gradient descent with optional momentum, weight decay, dampening, Nesterov.
class SGD : public Optimizer {
 public:
  explicit SGD(float learningRate, float momentum = 0.0f, float weightDecay = 0.0f,
               float dampening = 0.0f, bool nesterov = false);

  float momentum;
  float weightDecay;
  float dampening;
  bool nesterov;

 protected:
  mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                        std::vector<mx::array>& state) override;
};

// Adam: m = β1·m + (1-β1)·g, v = β2·v + (1-β2)·g², p -= lr·m/(√v + ε); with bias correction
// m and v are divided by (1-β1ᵗ) and (1-β2ᵗ).
class Adam : public Optimizer {
 public:
  explicit Adam(float learningRate, float beta1 = 0.9f, float beta2 = 0.999f, float eps = 1e-8f,
                bool biasCorrection = false);

  float beta1;
  float beta2;
  float eps;
  bool biasCorrection;

 protected:
  mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                        std::vector<mx::array>& state) override;
  mx::array adamStep(const mx::array& gradient, const mx::array& parameter,
                     std::vector<mx::array>& state);
};

// Adam with decoupled weight decay: p ← p·(1 - lr·weightDecay), then the Adam step.
class AdamW : public Adam {
 public:
  explicit AdamW(float learningRate, float beta1 = 0.9f, float beta2 = 0.999f, float eps = 1e-8f,
                 float weightDecay = 0.01f, bool biasCorrection = false);

  float weightDecay;

 protected:
  mx::array applySingle(const mx::array& gradient, const mx::array& parameter,
                        std::vector<mx::array>& state) override;
};

}  // namespace nn
