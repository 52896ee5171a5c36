#pragma once

// LoRA adapters and fine-tuning: adapter layers that add a trainable low-rank correction to a
// model's dense projections while the base weights stay frozen, adapter containers in native and
// PEFT form, the adapter factory and registry, training data and the training loop. The service
// never loads adapters; callers of the engine use these operations directly.
//
// This header holds the adapter layers: LoRALinear and QLoRALinear (x·Wᵀ + s·(x·A)·B over a
// dense or quantized base), DoRALinear and QDoRALinear (the same, rows renormalised to a learned
// magnitude). Each is a subclass of the layer it wraps and holds the very arrays of that layer.

#include <mlx/array.h>
#include <mlx/ops.h>
#include <mlx/random.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nn/Dropout.h"
#include "nn/Linear.h"
#include "nn/QuantizedLinear.h"
#include "nn/RandomKey.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// What the adapter container needs of an adapter layer.
class LoRALayer {
 public:
  virtual ~LoRALayer() = default;
  // A plain layer whose weights include the adapter's correction; the receiver is unchanged.
  virtual std::shared_ptr<nn::Module> fused() const = 0;
  // The plain base layer without the adapter, over the same base arrays (a quantized base is
  // not requantized). The default serves every adapter layer that is a Linear.
  virtual std::shared_ptr<nn::Module> reverted() const;
  // While false the layer computes exactly its base output. The default reads true and ignores
  // writes.
  virtual bool loraEnabled() const { return true; }
  virtual void loraEnabled(bool) {}
};

// Sets loraEnabled on every adapter layer of the module's tree; other modules are untouched.
void setLoRAEnabled(nn::Module& module, bool enabled);

// The adapter half shared by the four layers: scale, dropout, the switch and the two low-rank
// matrices, registered after the wrapped layer's own members.
template <class Base>
class LoRAAdapted : public Base, public LoRALayer {
 public:
  // Freezes the base arrays only: adapter keys in keys (or, without keys, the adapter arrays)
  // stay trainable.
  void freeze(bool recursive = true,
              const std::optional<std::vector<std::string>>& keys = std::nullopt,
              bool strict = false) override;

  bool loraEnabled() const override { return enabled_; }
  void loraEnabled(bool enabled) override { enabled_ = enabled; }

  float scale;
  std::shared_ptr<nn::Dropout> dropout;
  mx::array loraA;  // [inputDims, rank] float32
  mx::array loraB;  // [rank, outputDims] float32

 protected:
  // The base built from baseArguments (the wrapped layer's arrays), then the adapter:
  // A uniform in ±1/√inputDims from the global random state, B zero.
  template <class... BaseArguments>
  LoRAAdapted(int inputDims, int outputDims, int rank, float scale, float dropoutProbability,
              BaseArguments&&... baseArguments);
  // s·(dropout(x)·A)·B, multiplied through the rank-sized space.
  mx::array adapterProduct(const mx::array& x);
  // y (the base output) plus the adapter product of x in y's type; y alone while disabled.
  mx::array withAdapter(const mx::array& x, const mx::array& y);
  // The keys freeze leaves trainable.
  virtual std::vector<std::string> adapterKeys() const { return {"lora_a", "lora_b"}; }

 private:
  bool enabled_ = true;
};

class LoRALinear : public LoRAAdapted<nn::Linear> {
 public:
  // The bias flag has no effect: the bias is the wrapped layer's.
  LoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
             const nn::Linear& linear);
  LoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale, float dropout,
             const nn::Linear& linear);

  // A QLoRALinear for a QuantizedLinear, else a LoRALinear of the layer's dimensions; in the
  // training mode of the wrapped layer.
  static std::shared_ptr<nn::Linear> from(const nn::Linear& linear, int rank, float scale,
                                          float dropout);

  mx::array operator()(const mx::array& x) override;
  mx::array withResidual(const mx::array& x, const mx::array& residual) override;
  std::shared_ptr<nn::Module> fused() const override;
};

class QLoRALinear : public LoRAAdapted<nn::QuantizedLinear> {
 public:
  // Dimensions are the unpacked ones.
  QLoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
              const nn::QuantizedLinear& linear);
  QLoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale, float dropout,
              const nn::QuantizedLinear& linear);

  static std::shared_ptr<nn::Linear> from(const nn::QuantizedLinear& linear, int rank, float scale,
                                          float dropout);

  mx::array operator()(const mx::array& x) override;
  mx::array withResidual(const mx::array& x, const mx::array& residual) override;
  std::shared_ptr<nn::Module> fused() const override;
};

class DoRALinear : public LoRAAdapted<nn::Linear> {
 public:
  DoRALinear(const nn::Linear& linear, int rank, float scale, float dropout = 0.0f);

  // A QDoRALinear for a QuantizedLinear, else a DoRALinear; in the wrapped layer's training mode.
  static std::shared_ptr<nn::Linear> from(const nn::Linear& linear, int rank, float scale,
                                          float dropout);

  mx::array operator()(const mx::array& x) override;
  mx::array withResidual(const mx::array& x, const mx::array& residual) override;
  std::shared_ptr<nn::Module> fused() const override;

  mx::array magnitude;  // [outputDims]

 protected:
  std::vector<std::string> adapterKeys() const override { return {"lora_a", "lora_b", "m"}; }
};

class QDoRALinear : public LoRAAdapted<nn::QuantizedLinear> {
 public:
  QDoRALinear(const nn::QuantizedLinear& linear, int rank, float scale, float dropout = 0.0f);

  mx::array operator()(const mx::array& x) override;
  mx::array withResidual(const mx::array& x, const mx::array& residual) override;
  std::shared_ptr<nn::Module> fused() const override;

  mx::array magnitude;  // [outputDims]

 protected:
  std::vector<std::string> adapterKeys() const override { return {"lora_a", "lora_b", "m"}; }
};

template <class Base>
template <class... BaseArguments>
LoRAAdapted<Base>::LoRAAdapted(int inputDims, int outputDims, int rank, float scale,
                               float dropoutProbability, BaseArguments&&... baseArguments)
    : Base(std::forward<BaseArguments>(baseArguments)...),
      scale(scale),
      dropout(std::make_shared<nn::Dropout>(dropoutProbability)),
      loraA(mx::array(0.0f)),
      loraB(mx::zeros({rank, outputDims}, mx::float32)) {
  const float s = 1.0f / std::sqrt(static_cast<float>(inputDims));
  loraA = mx::random::uniform(-s, s, {inputDims, rank}, mx::float32, nn::nextRandomKey());
  this->registerModule("dropout", dropout);
  this->registerParameter("lora_a", loraA);
  this->registerParameter("lora_b", loraB);
}

}  // namespace VantrelCommon
