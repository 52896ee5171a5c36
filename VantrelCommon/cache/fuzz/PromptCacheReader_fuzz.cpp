// libFuzzer target for the prompt-cache reader: every input is written to a file and read back.
// The reader may reject a file with an exception; anything else (a crash, an abort, a hang) is a
// fault.

#include <mlx/mlx.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "VantrelCommon/cache/PromptCache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      "/tmp/prompt-cache-fuzz-" + std::to_string(::getpid()) + ".safetensors";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  try {
    auto snapshot = VantrelCommon::loadPromptCacheSnapshot(path);
    for (const auto& cache : snapshot.cache) {
      cache->metaState();
      // Evaluating reads every restored array, so a tensor shorter than its shape shows here.
      mlx::core::eval(cache->state());
      cache->copy();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
