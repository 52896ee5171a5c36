// A bench command for GPT-OSS on a random model shaped like gpt-oss-20b (hidden 2880, 64 query
// and 8 key-value heads of 64, 32 experts of 2880 with 4 per token, a vocabulary of 201088,
// alternating windows of 128) at reduced depth: the experts in mxfp4 (as the published
// checkpoints store them), every other matrix but the embedding in 4-bit, the rest bfloat16.
// At 1 and all threads: prefill tokens per second of a 512-token prompt (the output head left
// out), decode tokens per second at batch 1 after 128 positions, and the bytes of weights a
// decoding step reads (the 4 chosen experts of each layer, every other matrix, one embedding
// row) per second against the machine's read bandwidth (membw, measured in the same run);
// then the same model with its expert products on the framework's gather_qmm (in float32, as
// the switch layers compose it) over a shorter prompt. The operations of one decoding step
// are counted by primitive, showing its expert products on the kernels' gathered product.
// Peak RSS after building the model and at the end.
//
//   VantrelLLM_GPTOSS_bench [--layers <n>] [--prompt <tokens>] [--steps <n>]
//                           [--framework-prompt <tokens>] [--framework-steps <n>]
//                           [--threads 1,8] [--membw <binary>]

#include <mlx/mlx.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/bench/support/GreedyDecode.h"
#include "VantrelLLM/bench/support/ModelBenchOptions.h"
#include "VantrelLLM/bench/support/ProcessMemory.h"
#include "VantrelLLM/models/GPTOSS.h"
#include "cpu-kernels/WorkerTeam.h"
#include "nn/Quantized.h"
#include "test-support/SpeedFigures.h"

using namespace VantrelLLM;
using namespace benchsupport;

namespace {

constexpr int kExperts = 32;
constexpr int kTopK = 4;

std::string configuration(int layers) {
  std::string types;
  for (int i = 0; i < layers; ++i) {
    types += std::string(i ? ", " : "") + (i % 2 ? "\"full_attention\"" : "\"sliding_attention\"");
  }
  return R"({"model_type": "gpt_oss", "num_hidden_layers": )" + std::to_string(layers) +
         R"(, "num_local_experts": 32, "num_experts_per_tok": 4, "vocab_size": 201088,
         "rms_norm_eps": 1e-5, "hidden_size": 2880, "intermediate_size": 2880, "head_dim": 64,
         "num_attention_heads": 64, "num_key_value_heads": 8, "sliding_window": 128,
         "rope_theta": 150000, "rope_scaling": {"rope_type": "yarn", "factor": 32.0,
         "beta_fast": 32.0, "beta_slow": 1.0, "original_max_position_embeddings": 4096,
         "truncate": false}, "layer_types": [)" +
         types + "]}";
}

bool isExpertLayer(const std::string& path) {
  return path.find(".mlp.experts.") != std::string::npos;
}

// Random weights: experts mxfp4, other matrices but the embedding affine 4-bit, every other
// parameter bfloat16. The quantized layers get random codes and fixed scales directly, so that
// no float32 source of a 20b-shaped layer is ever materialized.
std::shared_ptr<LanguageModel> buildModel(int layers) {
  const auto text = configuration(layers);
  auto model = LLMTypeRegistry::shared().createModel(text, "gpt_oss");
  nn::quantize(*model,
               [](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSpec> {
                 if (path.find("embed_tokens") != std::string::npos) return std::nullopt;
                 if (isExpertLayer(path)) {
                   return nn::QuantizationSpec{32, 4, nn::QuantizationMode::Mxfp4};
                 }
                 return nn::QuantizationSpec{64, 4, nn::QuantizationMode::Affine};
               });
  std::vector<std::pair<std::string, mx::array>> updates;
  std::uint64_t seed = 11;
  for (const auto& [key, value] : model->parameters().flattened()) {
    const auto shape = value.shape();
    const auto random = mx::random::key(seed++);
    std::optional<mx::array> a;
    if (value.dtype() == mx::uint32) {
      a = mx::random::bits(shape, 4, random);  // packed codes
    } else if (value.dtype() == mx::uint8) {
      a = mx::full(shape, 120, mx::uint8);  // mxfp4 scales 2^-7
    } else if (key.ends_with(".scales")) {
      a = mx::full(shape, 0.002f, mx::bfloat16);
    } else if (key.ends_with(".biases")) {
      a = mx::full(shape, -0.015f, mx::bfloat16);
    } else if (key.find("norm") != std::string::npos) {
      a = mx::ones(shape, mx::bfloat16);
    } else {
      a = mx::random::normal(shape, mx::bfloat16, 0.0f, 0.02f, random);
    }
    mx::eval(*a);
    updates.emplace_back(key, *a);
  }
  model->update(nn::ModuleParameters::unflattened(updates));
  model->train(false);
  return model;
}

// The expert products on the framework's gather_qmm, widened to float32 (as the switch layers'
// own composition runs it on this CPU build), over the weights of a quantized expert layer.
class FrameworkSwitchLinear : public SwitchLinear {
 public:
  explicit FrameworkSwitchLinear(std::shared_ptr<QuantizedSwitchLinear> layer)
      : SwitchLinear(layer->inputDims, layer->outputDims, layer->numExperts, layer->weight,
                     layer->bias),
        layer_(std::move(layer)) {}

  mx::array operator()(const mx::array& x, const mx::array& indices, bool sorted) override {
    auto y = mx::gather_qmm(mx::astype(x, mx::float32), layer_->weight, layer_->scales,
                            std::nullopt, std::nullopt, indices, true, layer_->groupSize(),
                            layer_->bits(), nn::quantizationModeName(layer_->mode()), sorted);
    if (layer_->bias) y = y + mx::expand_dims(mx::take(*layer_->bias, indices, 0), -2);
    return mx::astype(y, x.dtype());
  }

 private:
  std::shared_ptr<QuantizedSwitchLinear> layer_;
};

struct ExpertLayers {
  std::shared_ptr<SwitchLinear> gate, up, down;
};

// The experts' layers of every block, and their gather_qmm counterparts.
std::pair<std::vector<ExpertLayers>, std::vector<ExpertLayers>> expertLayers(LanguageModel& m) {
  std::vector<ExpertLayers> kernels, framework;
  for (const auto& block : dynamic_cast<DenseDecoderModel&>(m).model->layers) {
    auto& experts = *dynamic_cast<GPTOSSMLPBlock&>(*block->mlp).experts;
    kernels.push_back({experts.gateProj, experts.upProj, experts.downProj});
    auto wrap = [](const std::shared_ptr<SwitchLinear>& l) -> std::shared_ptr<SwitchLinear> {
      return std::make_shared<FrameworkSwitchLinear>(
          std::dynamic_pointer_cast<QuantizedSwitchLinear>(l));
    };
    framework.push_back({wrap(experts.gateProj), wrap(experts.upProj), wrap(experts.downProj)});
  }
  return {kernels, framework};
}

void useExpertLayers(LanguageModel& m, const std::vector<ExpertLayers>& layers) {
  const auto& blocks = dynamic_cast<DenseDecoderModel&>(m).model->layers;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& experts = *dynamic_cast<GPTOSSMLPBlock&>(*blocks[i]->mlp).experts;
    experts.gateProj = layers[i].gate;
    experts.upProj = layers[i].up;
    experts.downProj = layers[i].down;
  }
}

mx::array tokens(int n) {
  return promptTokens(n, 200000);
}

// The prompt through every layer into the caches (the output head left out).
double prefillRate(LanguageModel& model, int prompt) {
  auto& inner = *dynamic_cast<DenseDecoderModel&>(model).model;
  auto cache = model.newCache(std::nullopt);
  const auto start = Clock::now();
  evalWithCaches(cache, {inner(tokens(prompt), cache)});
  return prompt / seconds(start);
}

// Tokens per second of `steps` greedy single-token steps after `context` positions.
double decodeRate(LanguageModel& model, int context, int steps) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(cache, {model(tokens(context), cache)});
  return greedyStepRate(model, cache, steps);
}

// Bytes of weights a decoding step reads: every parameter outside the experts and the
// embedding, one embedding row, and k of the E experts of each layer.
double stepBytes(LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) {
    const double n = static_cast<double>(a.nbytes());
    if (key.find("embed_tokens") != std::string::npos) {
      bytes += n / a.shape(0);
    } else {
      bytes += isExpertLayer(key) ? n * kTopK / kExperts : n;
    }
  }
  return bytes;
}

void printStepOperations(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(cache, {model(tokens(16), cache)});
  const auto logits = model(mx::array({5}, {1, 1}, mx::int32), cache);
  int total = 0;
  std::string line;
  for (const auto& [name, count] : test_support::operationCounts(logits)) {
    total += count;
    line += " " + name + "×" + std::to_string(count);
  }
  std::printf("  one decoding step: %d operations:%s\n", total, line.c_str());
  evalWithCaches(cache, {logits});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int frameworkPrompt = 32;
    int frameworkSteps = 4;
    auto frameworkOption = [&](const std::string& name, auto value) {
      if (name == "--framework-prompt")
        frameworkPrompt = std::stoi(value());
      else if (name == "--framework-steps")
        frameworkSteps = std::stoi(value());
      else
        return false;
      return true;
    };
    const auto options =
        readModelBenchOptions(argc, argv, {}, OwnProcessOptions::none, frameworkOption);

    const auto buildStart = Clock::now();
    auto model = buildModel(options.layers);
    const double bytes = stepBytes(*model);
    std::printf(
        "gpt-oss-20b shape, %d layers (mxfp4 experts, 4-bit elsewhere): built in %.1f s, "
        "peak RSS %.0f MiB, a decoding step reads %.1f MB of weights\n",
        options.layers, seconds(buildStart), peakResidentMiB(), bytes / 1e6);
    printStepOperations(*model);
    std::fflush(stdout);

    const auto [kernels, framework] = expertLayers(*model);
    std::printf("  %-22s %7s %12s %12s %14s %9s %7s\n", "experts on", "threads", "prefill/s",
                "decode/s", "weights GB/s", "membw", "share");
    for (int t : options.threads) {
      cpu_kernels::WorkerTeam::shared().setThreads(t);
      const double membw = test_support::readBandwidth(options.membw, t);
      auto row = [&](const char* path, int prompt, int steps) {
        prefillRate(*model, 16);
        decodeRate(*model, 16, 1);
        const double prefill = prefillRate(*model, prompt);
        const double decode = decodeRate(*model, 128, steps);
        const double rate = bytes * decode / 1e9;
        std::printf("  %-22s %7d %12.1f %12.2f %14.2f %9.1f %6.0f%%\n", path, t, prefill, decode,
                    rate, membw, membw > 0 ? 100.0 * rate / membw : 0.0);
        std::fflush(stdout);
      };
      useExpertLayers(*model, kernels);
      const std::string kernelLabel = "kernels (prefill " + std::to_string(options.prompt) + ")";
      row(kernelLabel.c_str(), options.prompt, options.steps);
      useExpertLayers(*model, framework);
      const std::string label = "gather_qmm (prefill " + std::to_string(frameworkPrompt) + ")";
      row(label.c_str(), frameworkPrompt, frameworkSteps);
      useExpertLayers(*model, kernels);
    }
    std::printf("  peak RSS %.0f MiB\n", peakResidentMiB());
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
