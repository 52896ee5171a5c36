// libFuzzer target for config.json as the architectures read it: every input goes through the
// creator of every registered model type (decoding, validation, construction checks and the
// module tree with its lazy initial arrays, never evaluated) and is decoded as
// generation_config.json, and through the creator of every drafter type (the Qwen3.5 head's,
// registered once). A typed error is the expected refusal; a crash, an abort or a hang is
// a fault. Seeds: corpus/ArchitectureConfigurations (the tiny decoders' configurations and
// edge cases).

#include <cstdint>
#include <exception>
#include <string>

#include "VantrelCommon/generate/GenerationConfigFile.h"
#include "VantrelCommon/generate/iterators/MTPDrafterFactory.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Qwen35TextMTPRegistration.h"
#include "json/Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const auto table = VantrelLLM::llmModelTypeTable();
  for (const auto& [type, creator] : table) {
    try {
      creator(text);
    } catch (const std::exception&) {
    }
  }
  [[maybe_unused]] static const bool registered =
      (VantrelLLM::Qwen35TextMTPRegistration::registerDrafters(), true);
  for (const char* type : {"qwen3_5_text", "qwen3_5_mtp", "qwen3_5", "qwen3_5_moe"}) {
    try {
      VantrelCommon::MTPDrafterTypeRegistry::shared().createModel(text, type);
    } catch (const std::exception&) {
    }
  }
  try {
    json::decode<VantrelCommon::GenerationConfigFile>(text, {.allowJSON5 = true});
  } catch (const std::exception&) {
  }
  return 0;
}
