// libFuzzer target for the source checks of a conversion: every input is read as the bytes of
// a config.json and, written to a file, as a safetensors file whose header is searched for
// quantized weights. Neither may crash, abort, hang or throw anything but a file error.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "VantrelCommon/conversion/ModelConversionFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)VantrelCommon::sourceConfigurationIsQuantized(bytes);
  static const std::string path =
      "/tmp/conversion-source-fuzz-" + std::to_string(::getpid()) + ".safetensors";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    (void)VantrelCommon::safetensorsFileContainsQuantizedWeights(path);
  } catch (const std::filesystem::filesystem_error&) {
  }
  return 0;
}
