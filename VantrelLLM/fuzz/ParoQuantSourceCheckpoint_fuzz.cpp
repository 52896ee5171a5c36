// libFuzzer target for the source checkpoints of rotation-quantized folders: the input is
// config.json, then after a NUL byte model.safetensors (absent when the input has no NUL). The
// folder is loaded through loadParoQuantModel (converting the source weights: there is no
// prepared checkpoint), and a model it gives runs a prompt of token 0. A typed error is the
// expected refusal; a crash, an abort or a hang is a fault. Seeds: the tiny Qwen3.5 ParoQuant
// folders, dense and mixture-of-experts.

#include <mlx/mlx.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/paroquant/ParoQuantBackgroundWrite.h"
#include "VantrelLLM/paroquant/ParoQuantModelLoader.h"
#include "nn/Embedding.h"
#include "test-support/ControlTokenizer.h"
#include "test-support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The folders have no tokenizer: the loader's last step gets one of control tokens alone.
class ControlTokenizerLoader : public VantrelCommon::TokenizerLoader {
 public:
  std::shared_ptr<const VantrelCommon::Tokenizer> load(const fs::path&) const override {
    return std::make_shared<test_support::ControlTokenizer>(std::vector<std::string>{});
  }
};

// Whether the model's token table has a row for token 0.
bool hasFirstToken(nn::Module& model) {
  for (const auto& module : model.modules()) {
    if (const auto* embedding = dynamic_cast<const nn::Embedding*>(module.get()))
      return embedding->weight.ndim() > 0 && embedding->weight.shape(0) > 0;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::ProcessTempFolder folder;
  // Each input is converted afresh: no prepared checkpoint of the previous one stays.
  std::vector<fs::path> previous;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder.path(), ignored))
    previous.push_back(entry.path());
  for (const auto& path : previous) fs::remove_all(path, ignored);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  write(folder.path() / "config.json", input.substr(0, nul));
  if (nul != std::string_view::npos)
    write(folder.path() / "model.safetensors", input.substr(nul + 1));
  try {
    const auto container = VantrelLLM::loadParoQuantModel(
        folder.path(), VantrelLLM::LLMTypeRegistry::shared(), ControlTokenizerLoader());
    VantrelLLM::awaitPreparedCheckpointWrites();
    const auto model =
        container->perform([](VantrelCommon::ModelContext& context) { return context.model; });
    if (hasFirstToken(*model)) mx::eval((*model)(mx::zeros({1, 3}, mx::int32), std::nullopt));
  } catch (const std::exception&) {
  }
  VantrelLLM::awaitPreparedCheckpointWrites();
  return 0;
}
