// libFuzzer target for what the rotation-quantized loader reads from outside: config.json's
// recognition, quantization parameters and text-configuration flattening, and the prepared
// checkpoint's manifest text. A typed error is the expected refusal; a crash, an abort or a hang
// is a fault. Seeds: corpus/ParoQuantConfiguration.

#include <cstdint>
#include <exception>
#include <string>

#include "VantrelLLM/paroquant/ParoQuantConfiguration.h"
#include "VantrelLLM/paroquant/ParoQuantPreparedCheckpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)VantrelLLM::isParoQuantConfiguration(text);
  try {
    (void)VantrelLLM::paroQuantParameters(text);
  } catch (const std::exception&) {
  }
  const auto root = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!root.is_discarded()) (void)VantrelLLM::flattenTextConfiguration(root).dump();
  (void)VantrelLLM::ParoQuantPreparedCheckpoint::Manifest::fromJSON(text);
  return 0;
}
