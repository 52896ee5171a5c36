/*
 * Builds a small Llama from a fixture folder in the source tree and runs one short prompt through
 * it. The parsed configuration and the chosen creator sit in function statics, so later calls skip
 * the parsing and the table lookup but still build a new model and load its weights from disk.
 */
#include "support/TinyLoRALlama.h"

#include <mlx/mlx.h>

#include <filesystem>
#include <optional>
#include <string>

#include "TestPaths.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "json/Parse.h"
#include "runtime/Fatal.h"

namespace fuzz_support {

namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;

const fs::path& folder() {
  static const fs::path path = fs::path(kSourceDir) / "VantrelLLM/tests/fixtures/tiny-lora-llama";
  return path;
}

}  // namespace

std::shared_ptr<VantrelCommon::LanguageModel> tinyLoRALlama() {
  static const auto configuration = json::readFile(folder() / "config.json", 1 << 20);
  static const auto creator = [] {
    const auto type = VantrelCommon::BaseConfiguration::fromJSON(configuration).modelType;
    for (const auto& [name, creator] : VantrelLLM::llmModelTypeTable()) {
      if (name == type) return creator;
    }
    runtime::fatal("no creator for the tiny Llama");
  }();
  auto model = creator(configuration);
  VantrelCommon::loadWeights(folder(), *model, std::nullopt, std::nullopt,
                             VantrelCommon::WeightFileSelection::automatic);
  model->train(false);
  return model;
}

void forwardPrompt(VantrelCommon::LanguageModel& model) {
  // One batch row of five ids. MLX arrays are lazy, so without the eval below the forward pass
  // would never run.
  const auto tokens = mx::array({72, 101, 108, 108, 111}, {1, 5}, mx::int32);
  mx::eval(model(tokens, std::nullopt));
}

}  // namespace fuzz_support
