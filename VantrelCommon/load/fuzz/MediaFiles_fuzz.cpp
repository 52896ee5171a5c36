// libFuzzer target for the media files user input may name: every input is written to a file
// and read as an audio clip (WAV) and as an image. A typed error is the expected refusal; a
// crash, an abort, a hang or a read outside the file is a fault.

#include <mlx/mlx.h>

#include <cstdint>
#include <exception>
#include <string>

#include "VantrelCommon/load/MediaInputs.h"
#include "test-support/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = test_support::fuzzInputFile(data, size, "input");
  if (path.empty()) return 0;
  try {
    auto samples = VantrelCommon::UserInputAudio::url(path).asMLXArray(
        {.sampleRate = 16000, .channels = size % 2 ? 1 : 2});
    mlx::core::eval(samples);
  } catch (const std::exception&) {
  }
  try {
    VantrelCommon::UserInputImage::url(path).asCIImage();
  } catch (const std::exception&) {
  }
  return 0;
}
