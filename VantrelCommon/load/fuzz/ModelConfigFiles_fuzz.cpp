// libFuzzer target for the JSON files of a model folder that loading decodes: every input is
// decoded as config.json (the shared members, JSON5 allowed) and as the weight index
// model.safetensors.index.json. A typed error is the expected refusal; a crash, an abort or a
// hang is a fault, and so is an index that names a file outside the folder.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "VantrelCommon/load/SafetensorsIndex.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "json/Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto configuration = VantrelCommon::BaseConfiguration::fromJSON(text);
    configuration.perLayerQuantization();
    configuration.effectiveEOSTokenIds();
  } catch (const std::exception&) {
  }
  try {
    auto index = json::decode<VantrelCommon::SafetensorsIndex>(text);
    for (const auto& [tensor, file] : index.weightMap) {
      if (!VantrelCommon::isPlainFileName(file)) std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
