/*
 * Checks the output side of a conversion: grouping weights into shards, writing them with an
 * index, the metadata stored in each file, and the quantization recorded in config.json. The tests
 * work on real files in temporary folders and read them back, so they cover what a later loader
 * would find. Failure cases also look at the folder afterwards, because a rejected call must leave
 * it as it was.
 */
#include "VantrelCommon/conversion/ModelConversionWeights.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "json/Parse.h"
#include "support/TinyConversionModel.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
namespace fs = std::filesystem;
using Mode = nn::QuantizationMode;
using Decision = ModelConversionQuantizationDecision;

// uint8 arrays of the given byte sizes named t0, t1, ...
ModelConversionWeightList weightsOfSizes(const std::vector<int>& sizes) {
  // With uint8 one element is one byte, so the sizes given are exactly the nbytes() that sharding
  // counts.
  ModelConversionWeightList list;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    list.emplace_back("t" + std::to_string(i), mx::zeros({sizes[i]}, mx::uint8));
  return list;
}

nlohmann::json readJSON(const fs::path& file) {
  return json::parseFile(file);
}

TEST(ConversionShards, Table) {
  // Shards are filled greedily in list order, and the limit is inclusive: 60 + 40 = 100 still
  // fits, and the next byte opens a new shard. An array over the limit, such as 150, is neither
  // split nor refused but gets a shard of its own. An empty list gives no shards, not one empty
  // shard.
  const struct {
    std::vector<int> sizes;
    std::int64_t maxShardSize;
    std::vector<std::vector<int>> shards;
  } cases[] = {
      {{60, 40, 1}, 100, {{60, 40}, {1}}},
      {{150, 10}, 100, {{150}, {10}}},
      {{10, 20}, 100, {{10, 20}}},
      {{100, 100}, 100, {{100}, {100}}},
      {{}, 100, {}},
  };
  for (const auto& c : cases) {
    const auto shards = makeModelConversionShards(weightsOfSizes(c.sizes), c.maxShardSize);
    std::vector<std::vector<int>> sizes;
    for (const auto& shard : shards) {
      sizes.emplace_back();
      for (const auto& [name, array] : shard)
        sizes.back().push_back(static_cast<int>(array.nbytes()));
    }
    EXPECT_EQ(sizes, c.shards);
  }
}

TEST(ConversionShards, FilesAndIndex) {
  test_support::TempFolder root;
  // The sizes split into {60, 40} and {1}. File numbers start at 1 and carry the total count, so
  // the number of shards must be known to form even the first name.
  const auto files = saveModelConversionWeights(weightsOfSizes({60, 40, 1}), root.path(), 100);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "model-00001-of-00002.safetensors");
  EXPECT_EQ(files[1].filename(), "model-00002-of-00002.safetensors");
  const auto index = readJSON(root.path() / "model.safetensors.index.json");
  // The sum of the array bytes, 60 + 40 + 1, without the safetensors headers.
  EXPECT_EQ(index["metadata"]["total_size"], 101);
  EXPECT_EQ(index["weight_map"], (nlohmann::json{{"t0", "model-00001-of-00002.safetensors"},
                                                 {"t1", "model-00001-of-00002.safetensors"},
                                                 {"t2", "model-00002-of-00002.safetensors"}}));
  const auto [arrays, metadata] = mx::load_safetensors(files[1].string());
  EXPECT_EQ(arrays.size(), 1u);
  // The format entry must be present although the caller passes no metadata.
  EXPECT_EQ(metadata.at("format"), "mlx");

  test_support::TempFolder single;
  // 30 bytes fit one shard, so the name has no numbering, but an index is still written.
  const auto one = saveModelConversionWeights(weightsOfSizes({10, 20}), single.path(), 100);
  EXPECT_EQ(one, std::vector<fs::path>{single.path() / "model.safetensors"});
  EXPECT_EQ(readJSON(single.path() / "model.safetensors.index.json")["weight_map"],
            (nlohmann::json{{"t0", "model.safetensors"}, {"t1", "model.safetensors"}}));
}

TEST(ConversionShards, ShardSizeZeroWritesNothing) {
  test_support::TempFolder root;
  try {
    saveModelConversionWeights(weightsOfSizes({1}), root.path(), 0);
    ADD_FAILURE() << "no error";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e, ModelConversionError::invalidShardSize(0));
  }
  // The limit is checked before anything is created, so neither a weights file nor an index is
  // left behind.
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(ConversionMetadata, ProviderEntriesAndFormat) {
  conversiontest::TinyProviderModel provider;
  // Entries from a model that provides metadata are added to the format entry and do not replace
  // it.
  EXPECT_EQ(modelConversionSafetensorsMetadata(provider),
            (ModelConversionMetadata{{"format", "mlx"}, {"vantrel.test.marker", "v1"}}));
  conversiontest::TinyConversionModel plain;
  EXPECT_EQ(modelConversionSafetensorsMetadata(plain),
            (ModelConversionMetadata{{"format", "mlx"}}));
}

TEST(ConversionConfiguration, RewrittenQuantization) {
  test_support::TempFolder root;
  // Unquoted keys and the trailing comma are deliberate: the update must accept a config that is
  // not strict JSON. The old quantization block is there to be replaced.
  root.write("config.json", R"({model_type: "llama", "quantization": {"bits": 2}, hidden: 8,})");
  updateModelConfigWithQuantization(
      root.path(), ModelConversionQuantization{4, 64, Mode::Affine},
      {{"lm_head", Decision::skip()},
       {"model.layers.0.mlp.down_proj", Decision::quantize(ModelConversionQuantization{8, 64})},
       {"model.embed_tokens", Decision::quantize()}});
  const auto config = readJSON(root.path() / "config.json");
  // A skip is written as false. quantize() without settings is written out with the default's
  // numbers, so the entry for model.embed_tokens can be read on its own.
  const nlohmann::json q = {
      {"bits", 4},
      {"group_size", 64},
      {"mode", "affine"},
      {"lm_head", false},
      {"model.layers.0.mlp.down_proj", {{"bits", 8}, {"group_size", 64}, {"mode", "affine"}}},
      {"model.embed_tokens", {{"bits", 4}, {"group_size", 64}, {"mode", "affine"}}},
  };
  EXPECT_EQ(config["quantization"], q);
  // The same object is stored under both keys, and the unrelated fields checked next must survive
  // the rewrite.
  EXPECT_EQ(config["quantization_config"], q);
  EXPECT_EQ(config["model_type"], "llama");
  EXPECT_EQ(config["hidden"], 8);
  const auto base =
      BaseConfiguration::fromJSON(json::readFile(root.path() / "config.json", 1 << 20));
  ASSERT_TRUE(base.perLayerQuantization());
  // Closes the loop with the reader: the false written for lm_head has to come back as a skip.
  EXPECT_TRUE(base.perLayerQuantization()->perLayerQuantization.at("lm_head").isSkip());
}

TEST(ConversionConfiguration, DefaultsOfTheModes) {
  const struct {
    Mode mode;
    int bits;
    int group;
  } cases[] = {
      {Mode::Affine, 4, 64}, {Mode::Mxfp4, 4, 32}, {Mode::Mxfp8, 8, 32}, {Mode::Nvfp4, 4, 16}};
  for (const auto& c : cases) {
    test_support::TempFolder root;
    root.write("config.json", R"({"model_type": "llama"})");
    // With bits and group size unset, the file must still get concrete numbers, chosen by the
    // mode.
    updateModelConfigWithQuantization(root.path(), std::nullopt, std::nullopt, c.mode);
    const auto q = readJSON(root.path() / "config.json")["quantization"];
    EXPECT_EQ(q, (nlohmann::json{{"bits", c.bits},
                                 {"group_size", c.group},
                                 {"mode", nn::quantizationModeName(c.mode)}}));
  }
}

TEST(ConversionConfiguration, MissingOrBrokenFile) {
  test_support::TempFolder root;
  // A folder without config.json is accepted quietly, and no file is created in it.
  EXPECT_NO_THROW(updateModelConfigWithQuantization(root.path(), 4, 64, Mode::Affine));
  EXPECT_TRUE(fs::is_empty(root.path()));
  // Valid JSON, but an array and not an object, so there is nowhere to put the quantization keys.
  root.write("config.json", "[1, 2]");
  EXPECT_THROW(updateModelConfigWithQuantization(root.path(), 4, 64, Mode::Affine),
               json::ParseError);
  // The error has to come before any write, so the original text is still in place.
  EXPECT_EQ(json::readFile(root.path() / "config.json", 100), "[1, 2]");
}

}  // namespace
