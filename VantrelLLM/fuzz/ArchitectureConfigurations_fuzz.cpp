// libFuzzer target for config.json as the architectures read it: every input goes through the
// creator of every registered model type (decoding, validation, construction checks and the
// module tree with its lazy initial arrays, never evaluated) and is decoded as
// generation_config.json. A typed error is the expected refusal; a crash, an abort or a hang is
// a fault. Seeds: corpus/ArchitectureConfigurations (the tiny decoders' configurations and
// edge cases).

#include <cstdint>
#include <exception>
#include <string>

#include "VantrelCommon/generate/GenerationConfigFile.h"
#include "VantrelLLM/LLMTypeRegistry.h"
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
  try {
    json::decode<VantrelCommon::GenerationConfigFile>(text, {.allowJSON5 = true});
  } catch (const std::exception&) {
  }
  return 0;
}
