// libFuzzer target for the prepared checkpoint of a rotation-quantized folder: every input is the
// folder's prepared_checkpoint.safetensors, beside stand-in source files whose sizes and times
// are fixed, so that a checkpoint carrying their manifest is taken. Reading it never throws; a
// checkpoint it takes has arrays that evaluate. A crash, an abort or a hang is a fault. Seeds:
// the tiny ParoQuant folders' weights with the stand-ins' manifest (make_prepared_seeds.py).

#include <mlx/mlx.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "VantrelLLM/paroquant/ParoQuantPreparedCheckpoint.h"
#include "runtime/Fatal.h"
#include "test-support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
namespace checkpoint = VantrelLLM::ParoQuantPreparedCheckpoint;

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The stand-in sources: config.json of 2 bytes and model.safetensors of 8 bytes, both last
// written at 1,700,000,000 s after 1970 (the seeds' manifest).
const fs::path& folder() {
  static const test_support::ProcessTempFolder instance;
  static const bool made = [] {
    const auto time = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)));
    for (const auto& [name, content] :
         {std::pair{"config.json", std::string_view("{}")},
          std::pair{"model.safetensors", std::string_view("stand-in")}}) {
      write(instance.path() / name, content);
      fs::last_write_time(instance.path() / name, time);
    }
    return true;
  }();
  (void)made;
  return instance.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto expected = checkpoint::currentManifest(folder());
  write(folder() / checkpoint::fileName,
        std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<VantrelCommon::Weights> weights;
  try {
    weights = checkpoint::loadPreparedCheckpoint(folder(), expected);
  } catch (...) {
    runtime::fatal("reading a prepared checkpoint threw");
  }
  if (!weights) return 0;
  for (const auto& [name, array] : *weights) {
    try {
      mlx::core::eval(mlx::core::sum(mlx::core::astype(array, mlx::core::float32)));
    } catch (const std::exception&) {
    }
  }
  return 0;
}
