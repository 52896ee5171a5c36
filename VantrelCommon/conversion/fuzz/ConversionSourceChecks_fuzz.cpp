// libFuzzer target for the source checks of a conversion: every input is read as the bytes of
// a config.json and, written to a file, as a safetensors file whose header is searched for
// quantized weights. Neither may crash, abort, hang or throw anything but a file error.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "VantrelCommon/conversion/ModelConversionFiles.h"
#include "test-support/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)VantrelCommon::sourceConfigurationIsQuantized(bytes);
  const auto path = test_support::fuzzInputFile(data, size, "source.safetensors");
  if (path.empty()) return 0;
  try {
    (void)VantrelCommon::safetensorsFileContainsQuantizedWeights(path);
  } catch (const std::filesystem::filesystem_error&) {
  }
  return 0;
}
