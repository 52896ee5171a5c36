// libFuzzer target for the weight tensors of a model folder as each architecture takes them.
// Input: the name of a tiny test folder, whose config.json picks one of the registered
// architectures (quantized ones among them; a name of no folder picks one by its bytes), then
// after a NUL byte its model.safetensors. The tensors go
// through the loader as a model load runs it: the architecture's sanitize, the quantization of
// the layers that carry scales, the verified update and the evaluation of every parameter. A
// typed error is the expected refusal; a crash, an abort or a hang is a fault. Seeds: the tiny
// folders' own weights, one per architecture family.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "TestPaths.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "json/Parse.h"
#include "runtime/Fatal.h"
#include "test-support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

struct Architecture {
  std::string name;
  std::string configuration;  // config.json
  VantrelLLM::LLMModelCreator creator;
};

// Every tiny folder whose model type is registered, in name order.
std::vector<Architecture> architectures() {
  const auto table = VantrelLLM::llmModelTypeTable();
  std::vector<fs::path> folders;
  for (const auto& entry :
       fs::directory_iterator(fs::path(kSourceDir) / "VantrelLLM/tests/fixtures")) {
    if (entry.path().filename().string().starts_with("tiny-") &&
        fs::exists(entry.path() / "config.json")) {
      folders.push_back(entry.path());
    }
  }
  std::sort(folders.begin(), folders.end());
  std::vector<Architecture> found;
  for (const auto& folder : folders) {
    auto text = json::readFile(folder / "config.json", 1 << 20);
    const auto type = VantrelCommon::BaseConfiguration::fromJSON(text).modelType;
    for (const auto& [name, creator] : table) {
      if (name == type) found.push_back({folder.filename().string(), std::move(text), creator});
    }
  }
  if (found.empty()) runtime::fatal("no tiny model folders");
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto all = architectures();
  static const test_support::ProcessTempFolder folder;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = std::min(input.find('\0'), input.size());
  const auto name = input.substr(0, nul);
  const auto weights = input.substr(std::min(nul + 1, input.size()));
  const auto* architecture =
      &all[std::accumulate(name.begin(), name.end(), std::size_t{0}) % all.size()];
  for (const auto& known : all) {
    if (known.name == name) architecture = &known;
  }
  {
    std::ofstream out(folder.path() / "model.safetensors", std::ios::binary | std::ios::trunc);
    out.write(weights.data(), static_cast<std::streamsize>(weights.size()));
  }
  try {
    const auto base = VantrelCommon::BaseConfiguration::fromJSON(architecture->configuration);
    const auto model = architecture->creator(architecture->configuration);
    VantrelCommon::loadWeights(folder.path(), *model, std::nullopt, base.perLayerQuantization(),
                               VantrelCommon::WeightFileSelection::automatic);
  } catch (const std::exception&) {
  }
  return 0;
}
