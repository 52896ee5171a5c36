// libFuzzer target for the adapter file a LoRA training run resumes from: every input is that
// adapters.safetensors, set by loadLoRAWeights on the tiny Llama of tiny-lora-llama with fresh
// LoRA layers (rank 4) on every projection of both layers, which then runs a prompt. A typed
// error is the expected refusal; a crash, an abort or a hang is a fault. Seeds: tiny-lora-llama's
// PEFT adapter as training writes it, whole and its attention projections alone
// (make_adapter_seeds.py).

#include <mlx/mlx.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "VantrelCommon/lora/LoRAConfiguration.h"
#include "VantrelCommon/lora/LoRAContainer.h"
#include "VantrelCommon/lora/LoRATrain.h"
#include "support/TinyLoRALlama.h"
#include "test-support/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto path = test_support::fuzzInputFile(data, size, "adapters.safetensors");
  if (path.empty()) return 0;
  static const VantrelCommon::LoRAConfiguration configuration(
      2, VantrelCommon::LoRAConfiguration::FineTuneType::lora,
      VantrelCommon::LoRAConfiguration::LoRAParameters(4, 2.0f));
  const auto model = fuzz_support::tinyLoRALlama();
  // The layers' fresh arrays, where the file sets none, alike for every input.
  mlx::core::random::seed(1);
  VantrelCommon::LoRAContainer::from(*model, configuration);
  try {
    VantrelCommon::LoRATrain::loadLoRAWeights(*model, path);
    fuzz_support::forwardPrompt(*model);
  } catch (const std::exception&) {
  }
  return 0;
}
