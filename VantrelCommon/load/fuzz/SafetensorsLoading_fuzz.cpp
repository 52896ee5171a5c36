// libFuzzer target for weight-file loading: every input is written to a file and loaded through
// the parallel loader, which checks the header before the framework reads any tensor. A file may
// be refused with an exception; a crash, an abort, a hang or a read outside the file is a fault.

#include <mlx/mlx.h>

#include <cstdint>
#include <exception>
#include <string>

#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "test-support/FuzzInputFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = test_support::fuzzInputFile(data, size, "input.safetensors");
  if (path.empty()) return 0;
  static runtime::ThreadPool pool(2);
  try {
    auto [arrays, metadata] = VantrelCommon::loadSafetensorsConcurrently({path}, pool);
    for (auto& [name, array] : arrays) {
      // Reading every element shows a tensor shorter than its shape.
      mlx::core::eval(mlx::core::sum(mlx::core::astype(array, mlx::core::float32)));
    }
  } catch (const std::exception&) {
  }
  return 0;
}
