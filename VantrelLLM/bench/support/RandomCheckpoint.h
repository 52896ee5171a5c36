#pragma once

// Random checkpoint tensors for the benches that write a checkpoint and load it as the service
// would: quantized matrices under the names the loader reads, and the experts of a switch layer
// one tensor per expert, as published checkpoints store them.

#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/model/LanguageModel.h"

namespace benchsupport {

namespace mx = mlx::core;

// `value` in affine 4-bit of group 64 as <stem>weight, <stem>scales and <stem>biases for a key
// <stem>weight; evaluated at once, so that writing holds one full-precision tensor at a time.
inline void insertQuantized(VantrelCommon::Weights& out, const std::string& key,
                            const mx::array& value) {
  auto parts = mx::quantize(value, 64, 4);
  mx::eval(parts);
  const auto stem = key.substr(0, key.size() - std::string("weight").size());
  out.insert_or_assign(stem + "weight", parts[0]);
  out.insert_or_assign(stem + "scales", parts[1]);
  out.insert_or_assign(stem + "biases", parts[2]);
}

// put(key, value) for every parameter of `model`: ones in bfloat16 for a key holding "norm",
// else normal with deviation 0.02 in bfloat16 from random keys 1, 2, ... in parameter order; the
// [E, out, in] stack <layer>.switch_mlp.<projection>.weight as E matrices
// <layer>.experts.<e>.<expertName(projection)>.weight.
template <class ExpertName, class Put>
void putRandomExpertWeights(VantrelCommon::LanguageModel& model, ExpertName expertName, Put put) {
  int seed = 1;
  for (const auto& [key, parameter] : model.parameters().flattened()) {
    const auto shape = parameter.shape();
    if (key.find("norm") != std::string::npos) {
      put(key, mx::ones(shape, mx::bfloat16));
      continue;
    }
    auto random = [&](const mx::Shape& s) {
      return mx::astype(mx::random::normal(s, mx::float32, 0.0f, 0.02f, mx::random::key(seed++)),
                        mx::bfloat16);
    };
    const auto at = key.find(".switch_mlp.");
    if (at == std::string::npos) {
      put(key, random(shape));
      continue;
    }
    const auto layer = key.substr(0, at);
    const auto projection = key.substr(at + 12, key.find('.', at + 12) - at - 12);
    for (int e = 0; e < shape[0]; ++e) {
      put(layer + ".experts." + std::to_string(e) + "." + expertName(projection) + ".weight",
          random({shape[1], shape[2]}));
    }
  }
}

}  // namespace benchsupport
