/*
 * Checks the conversion of PEFT adapter folders into LoRA containers. Tests write a configuration
 * and safetensors file to a temporary folder, convert it and look at the resulting configuration,
 * tensor names and shapes, or at the refusal text. Settings and tensors that the conversion cannot
 * honour must be refused by name, so that an adapter is not applied in part. Decoding of the
 * configuration and the derivation of layer keys are also tested on their own.
 */
#include "VantrelCommon/lora/PEFTAdapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;

// The members come without braces so that a test can append its own. Rank 8 and alpha 16 give a
// scale of 16 / 8 = 2.
const std::string kBase = R"("r": 8, "lora_alpha": 16, "target_modules": ["q_proj"])";

void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// A PEFT folder with the configuration's members (after kBase) and the given tensors.
void writeFolder(const std::filesystem::path& folder, const std::string& members,
                 const std::unordered_map<std::string, mx::array>& tensors) {
  writeText(folder / "adapter_config.json",
            "{" + kBase + (members.empty() ? "" : ", " + members) + "}");
  mx::save_safetensors((folder / "adapter_model.safetensors").string(), tensors);
}

// A module with 3 inputs, 5 outputs and rank 8 in PEFT's layout: A is [rank, inputs] and B is
// [outputs, rank]. Three different sizes make a missing transposition visible in the shape.
std::unordered_map<std::string, mx::array> loraTensors(const std::string& module) {
  return {{module + ".lora_A.weight", mx::reshape(mx::arange(24.0f), {8, 3})},
          {module + ".lora_B.weight", mx::reshape(mx::arange(40.0f), {5, 8})}};
}

// Turns the outcome into a text, so accepted and refused folders fit in one table. An error of
// another type is not caught and fails the test.
std::string refusal(const std::filesystem::path& folder) {
  try {
    LoRAContainer::fromPEFT(folder, 2);
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
    return e.payload();
  }
  return "accepted";
}

TEST(PEFTAdapterTest, ConfigurationKeysAreAcceptedOrRefusedByName) {
  struct Case {
    std::string members;
    std::string outcome;  // "accepted" or the refusal's text
  };
  // A key that is present but inactive (false, null, "none" or an empty object) is accepted like
  // an absent one, and the type name matches in any case. An active value is refused with the key
  // in the text.
  const std::vector<Case> cases = {
      {"", "accepted"},
      {R"("peft_type": "lora", "use_dora": false)", "accepted"},
      {R"("peft_type": "Lora", "rank_pattern": {}, "alpha_pattern": {}, "modules_to_save": null,
          "bias": "none", "lora_bias": false, "use_rslora": false)",
       "accepted"},
      {R"("peft_type": "IA3")", "PEFT adapter type IA3 (only LORA is supported)"},
      {R"("use_dora": true)", "PEFT LORA with use_dora=true"},
      {R"("rank_pattern": {"q_proj": 4})", "PEFT LORA with rank_pattern"},
      {R"("alpha_pattern": {"q_proj": 4})", "PEFT LORA with alpha_pattern"},
      {R"("modules_to_save": ["lm_head"])", "PEFT LORA with modules_to_save"},
      {R"("bias": "lora_only")", "PEFT LORA with bias"},
      {R"("lora_bias": true)", "PEFT LORA with lora_bias"},
  };
  for (const auto& c : cases) {
    test_support::TempFolder folder;
    writeFolder(folder.path(), c.members, loraTensors("base_model.model.model.layers.0.q_proj"));
    EXPECT_EQ(refusal(folder.path()), c.outcome) << c.members;
  }
}

// The folder has no weight file. Getting the DoRA text and not a read error proves that the
// configuration is judged first.
TEST(PEFTAdapterTest, DoRAIsRefusedBeforeTheWeightsAreRead) {
  test_support::TempFolder folder;
  writeText(folder.path() / "adapter_config.json", "{" + kBase + R"(, "use_dora": true})");
  EXPECT_EQ(refusal(folder.path()), "PEFT LORA with use_dora=true");
}

TEST(PEFTAdapterTest, DecodingRefusesBadRanksAndDropouts) {
  struct Case {
    std::string json;
    std::string message;  // empty: accepted
  };
  // Dropout may be 0 but not 1, so 0.999 passes and 1.0 does not. The rank must be at least 1, and
  // a missing required key has to be named in the error.
  const std::vector<Case> cases = {
      {R"({"r": 8, "lora_alpha": 16, "target_modules": [], "lora_dropout": 0.999})", ""},
      {R"({"r": 8, "lora_alpha": 16, "target_modules": [], "lora_dropout": 1.0})",
       "PEFT LoRA dropout must be in the range [0, 1)"},
      {R"({"r": 0, "lora_alpha": 16, "target_modules": []})", "PEFT LoRA rank must be positive"},
      {R"({"r": -2, "lora_alpha": 16, "target_modules": []})", "PEFT LoRA rank must be positive"},
      {R"({"r": 8, "lora_alpha": 16})", "target_modules"},
      {R"({"lora_alpha": 16, "target_modules": []})", "'r'"},
  };
  for (const auto& c : cases) {
    try {
      const auto config = json::decode<PEFTAdapterConfiguration>(c.json);
      EXPECT_TRUE(c.message.empty()) << c.json;
      // The fixed value works because the table has a single accepted case. Another accepted case
      // would need its own expected dropout.
      EXPECT_FLOAT_EQ(config.loraDropout, 0.999f);
    } catch (const json::DecodingError& e) {
      EXPECT_FALSE(c.message.empty()) << c.json;
      // Both texts of the error are searched, since the wanted words may stand in either. The
      // missing rank is looked up as 'r' with its quotes, because a bare r would match almost any
      // message.
      EXPECT_THAT(std::string(e.what()) + ": " + e.debugDescription(),
                  ::testing::HasSubstr(c.message))
          << c.json;
    }
  }
}

TEST(PEFTAdapterTest, TensorsAreRenamedTransposedAndGiveSortedLayerKeys) {
  test_support::TempFolder folder;
  // The mix covers names with and without the "base_model.model." prefix. After conversion both
  // kinds have the same form, for example model.layers.0.self_attn.q_proj.lora_a.
  auto tensors = loraTensors("base_model.model.model.layers.0.self_attn.q_proj");
  for (const auto& [k, v] : loraTensors("model.layers.31.mlp.down_proj")) tensors.emplace(k, v);
  for (const auto& [k, v] : loraTensors("base_model.model.model.layers.1.self_attn.q_proj")) {
    tensors.emplace(k, v);
  }
  // Neither this name nor the next, with its capital L, is a LoRA weight name. They must be left
  // out of the result without an error.
  tensors.emplace("base_model.model.model.layers.0.mlp.lora_magnitude_vector", mx::ones({5}));
  tensors.emplace("base_model.model.model.layers.0.mlp.up_proj.Lora_A.weight", mx::ones({2, 2}));
  writeFolder(folder.path(), R"("lora_dropout": 0.25)", tensors);

  const auto container = LoRAContainer::fromPEFT(folder.path(), 7);
  const auto& config = container.configuration;
  EXPECT_EQ(config.numLayers, 7);
  EXPECT_EQ(config.fineTuneType, LoRAConfiguration::FineTuneType::lora);
  EXPECT_EQ(config.loraParameters.rank, 8);
  EXPECT_FLOAT_EQ(config.loraParameters.scale, 2.0f);
  EXPECT_FLOAT_EQ(config.loraParameters.dropout, 0.25f);
  // Layer keys are paths inside a layer, so q_proj of layers 0 and 1 gives one key. The list is
  // sorted and free of duplicates.
  EXPECT_EQ(config.loraParameters.keys,
            (std::vector<std::string>{"mlp.down_proj", "self_attn.q_proj"}));
  std::vector<std::string> names;
  for (const auto& [name, a] : container.parameters.flattened()) {
    names.push_back(name);
    // Both matrices arrive transposed: A goes from [8, 3] to [3, 8] and B from [5, 8] to [8, 5].
    EXPECT_EQ(a.shape(), name.ends_with("lora_a") ? (mx::Shape{3, 8}) : (mx::Shape{8, 5})) << name;
  }
  // The order of the flattened parameters is not part of what is tested, so the names are sorted
  // before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "model.layers.0.self_attn.q_proj.lora_a",
                       "model.layers.0.self_attn.q_proj.lora_b",
                       "model.layers.1.self_attn.q_proj.lora_a",
                       "model.layers.1.self_attn.q_proj.lora_b",
                       "model.layers.31.mlp.down_proj.lora_a",
                       "model.layers.31.mlp.down_proj.lora_b",
                   }));
}

TEST(PEFTAdapterTest, RankStabilisedScaleAndEmptyFiles) {
  test_support::TempFolder folder;
  writeFolder(folder.path(), R"("use_rslora": true)", {{"other", mx::ones({1})}});
  const auto container = LoRAContainer::fromPEFT(folder.path(), 1);
  // Rank-stabilised scaling divides by the square root of the rank: 16 / sqrt(8) is about 5.66,
  // where the ordinary rule gives 2.
  EXPECT_FLOAT_EQ(container.configuration.loraParameters.scale, 16.0f / std::sqrt(8.0f));
  // A file with no LoRA tensors gives an empty container and no layer keys; it is not an error.
  EXPECT_TRUE(container.parameters.empty());
  EXPECT_EQ(container.configuration.loraParameters.keys, std::vector<std::string>{});
}

TEST(PEFTAdapterTest, TensorsThatWouldBeIgnoredOrCollideAreRefused) {
  struct Case {
    std::unordered_map<std::string, mx::array> extra;
    std::string text;
  };
  // The first two cases are tensors that reveal a feature the configuration did not mention. In
  // the third, removing the prefix makes two tensors claim one name, and choosing either would
  // lose the other.
  const std::vector<Case> cases = {
      {{{"base_model.model.model.layers.0.q_proj.lora_B.bias", mx::ones({5})}},
       "PEFT LORA with lora_bias"},
      {{{"base_model.model.model.embed_tokens.lora_embedding_A", mx::ones({8, 5})}},
       "PEFT LORA with embedding adapters"},
      {{{"model.layers.0.q_proj.lora_A.weight", mx::ones({8, 3})}},
       "PEFT tensors base_model.model.model.layers.0.q_proj.lora_A.weight and "
       "model.layers.0.q_proj.lora_A.weight both map to model.layers.0.q_proj.lora_a"},
  };
  for (const auto& c : cases) {
    test_support::TempFolder folder;
    auto tensors = loraTensors("base_model.model.model.layers.0.q_proj");
    // The extra tensor joins a valid pair, so the folder would be accepted without it and the
    // refusal is due to that tensor alone.
    tensors.insert(c.extra.begin(), c.extra.end());
    writeFolder(folder.path(), "", tensors);
    EXPECT_EQ(refusal(folder.path()), c.text);
  }
}

TEST(PEFTAdapterTest, LayerKeysFollowTheFirstLayersIndexPair) {
  // The key is what follows the first "layers" and integer pair. With "layers.x" the search goes
  // on to "layers.2", and -1 counts as an integer. A pair at the very start of the path, or one
  // with nothing after it, gives no key.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"model.layers.3.self_attn.q_proj", "self_attn.q_proj"},
      {"layers.3.self_attn.q_proj", std::nullopt},
      {"model.layers.x.blocks.layers.2.fc", "fc"},
      {"model.layers.-1.fc", "fc"},
      {"model.layers.3", std::nullopt},
      {"model.layers.3.", std::nullopt},
      {"model.layers", std::nullopt},
      {"a.b.c", std::nullopt},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(peftLayerKey(path), key) << path;
}

}  // namespace
