#pragma once

// Activation functions and their unary-layer forms. Scalars take the input's dtype.

#include <mlx/array.h>

#include "nn/UnaryLayer.h"

namespace nn {

mx::array sigmoid(const mx::array& x);
// x·sigmoid(x)
mx::array silu(const mx::array& x);
mx::array relu(const mx::array& x);
// relu(x)²
mx::array reluSquared(const mx::array& x);
// x·Φ(x) with the exact normal CDF (erf).
mx::array gelu(const mx::array& x);
// 0.5·x·(1 + tanh(√(2/π)·(x + 0.044715·x³)))
mx::array geluApproximate(const mx::array& x);
// x·sigmoid(1.702·x)
mx::array geluFastApproximate(const mx::array& x);
// log(1 + eˣ)
mx::array softplus(const mx::array& x);
mx::array tanh(const mx::array& x);
// act(gate)·up in one operation where the CPU kernels cover the type (the activation rounded
// to the element type before the product, as composing the two rounds it).
mx::array siluGated(const mx::array& gate, const mx::array& up);
mx::array geluGated(const mx::array& gate, const mx::array& up);
mx::array geluApproximateGated(const mx::array& gate, const mx::array& up);

class SiLU : public UnaryLayer {
 public:
  mx::array operator()(const mx::array& x) override { return nn::silu(x); }
};

class ReLU : public UnaryLayer {
 public:
  mx::array operator()(const mx::array& x) override { return nn::relu(x); }
};

class ReLUSquared : public UnaryLayer {
 public:
  mx::array operator()(const mx::array& x) override { return nn::reluSquared(x); }
};

class GELU : public UnaryLayer {
 public:
  enum class Approximation { none, precise, tanh, fast };
  explicit GELU(Approximation approximation = Approximation::none) : approximation(approximation) {}
  mx::array operator()(const mx::array& x) override;

  // precise and tanh both mean the tanh formula.
  Approximation approximation;
};

class Sigmoid : public UnaryLayer {
 public:
  mx::array operator()(const mx::array& x) override { return nn::sigmoid(x); }
};

class Softplus : public UnaryLayer {
 public:
  mx::array operator()(const mx::array& x) override { return nn::softplus(x); }
};

class Tanh : public UnaryLayer {
 public:
  mx::array operator()(const mx::array& x) override { return nn::tanh(x); }
};

}  // namespace nn
