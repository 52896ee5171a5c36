// libFuzzer target for PEFT adapter folders as a model takes them: the input is
// adapter_config.json, then after a NUL byte adapter_model.safetensors (absent when the input
// has no NUL). The folder is read through its public entry point (LoRAContainer::fromPEFT, with
// PEFT's key mapping onto the native names) and loaded onto the tiny Llama the adapters of
// tiny-lora-llama were trained for, whose parameters are then evaluated. A typed error is the
// expected refusal; a crash, an abort or a hang is a fault. Seeds: tiny-lora-llama's PEFT
// folders.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "VantrelCommon/generate/InferenceStatePreparation.h"
#include "VantrelCommon/lora/LoRAContainer.h"
#include "support/TinyLoRALlama.h"
#include "test-support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::ProcessTempFolder folder;

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  write(folder.path() / "adapter_config.json", input.substr(0, nul));
  std::error_code ignored;
  fs::remove(folder.path() / "adapter_model.safetensors", ignored);
  if (nul != std::string_view::npos) {
    write(folder.path() / "adapter_model.safetensors", input.substr(nul + 1));
  }
  try {
    const auto adapter = VantrelCommon::LoRAContainer::fromPEFT(folder.path(), 2);
    const auto model = fuzz_support::tinyLoRALlama();
    adapter.load(*model);
    VantrelCommon::materializeModelForInference(*model);
  } catch (const std::exception&) {
  }
  return 0;
}
