#pragma once

// A small model for the conversion tests: an embedding, a list of linear layers, a norm and an
// output head, with seeded weights, and a folder holding its config.json and weights.

#include <mlx/mlx.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "VantrelCommon/conversion/ModelConversionMetadataProvider.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"

namespace conversiontest {

using namespace VantrelCommon;

class TinyConversionModel : public BaseLanguageModel {
 public:
  // Linear layers of the given input widths (each [64, width] after the first); 64 dimensions.
  explicit TinyConversionModel(const std::vector<int>& widths = {64, 64, 48}) {
    embed = std::make_shared<nn::Embedding>(32, 64);
    for (int width : widths) layers.push_back(std::make_shared<nn::Linear>(width, 64, false));
    norm = std::make_shared<nn::RMSNorm>(64);
    lmHead = std::make_shared<nn::Linear>(64, 32, false);
    registerModule("embed_tokens", embed);
    registerModules("layers", layers);
    registerModule("norm", norm);
    registerModule("lm_head", lmHead);
  }

  std::shared_ptr<nn::Embedding> embed;
  std::vector<std::shared_ptr<nn::Linear>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<nn::Linear> lmHead;
};

class TinyProviderModel : public TinyConversionModel, public ModelConversionMetadataProvider {
 public:
  std::map<std::string, std::string> modelConversionMetadata() const override {
    return {{"format", "other"}, {"vantrel.test.marker", "v1"}};
  }
};

// Seeded random weights for every parameter of a model, in the given type.
inline std::unordered_map<std::string, mx::array> seededWeights(const nn::Module& model,
                                                                mx::Dtype dtype = mx::float32) {
  std::unordered_map<std::string, mx::array> weights;
  int seed = 0;
  for (const auto& [name, array] : model.parameters().flattened()) {
    weights.insert_or_assign(
        name,
        mx::astype(mx::random::normal(array.shape(), mx::float32, mx::random::key(++seed)), dtype));
  }
  return weights;
}

// A model folder: config.json (model_type "tiny"), model.safetensors and tokenizer.json.
inline void writeTinyFolder(const std::filesystem::path& folder,
                            const std::unordered_map<std::string, mx::array>& weights) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "config.json") << R"({"model_type": "tiny", "hidden_size": 64})";
  std::ofstream(folder / "tokenizer.json") << "{}";
  mx::save_safetensors((folder / "model.safetensors").string(), weights);
}

}  // namespace conversiontest
