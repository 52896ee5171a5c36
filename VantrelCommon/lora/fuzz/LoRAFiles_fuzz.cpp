// libFuzzer target for the files of adapter folders and training data: every input is decoded
// as a native and as a PEFT adapter_config.json, and read as a JSON-lines and as a text data
// file. A typed error is the expected refusal; a crash, an abort or a hang is a fault, and so
// is a decoded configuration outside its limits.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "VantrelCommon/lora/LoRAConfiguration.h"
#include "VantrelCommon/lora/LoRAData.h"
#include "VantrelCommon/lora/PEFTAdapter.h"
#include "test-support/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto c = VantrelCommon::LoRAConfiguration::fromJSON(text);
    const float p = c.loraParameters.dropout;
    if (c.numLayers < 0 || !(p >= 0 && p < 1)) std::abort();
  } catch (const std::exception&) {
  }
  try {
    const auto c = json::decode<VantrelCommon::PEFTAdapterConfiguration>(text);
    if (c.r <= 0 || !(c.loraDropout >= 0 && c.loraDropout < 1)) std::abort();
    (void)c.scale();
  } catch (const std::exception&) {
  }
  for (const char* name : {"data.jsonl", "data.txt"}) {
    try {
      const auto path = test_support::fuzzInputFile(data, size, name);
      if (!path.empty()) VantrelCommon::loadLoRAData(path);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
