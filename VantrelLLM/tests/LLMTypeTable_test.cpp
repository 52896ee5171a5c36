// The rows of the model-type table: each model_type resolves to its configuration record and
// model class, rows that share a creator build the same class, unknown types are refused; and
// the defaults that the records declare for a record made in code.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Llama.h"
#include "VantrelLLM/models/Mistral3Text.h"
#include "VantrelLLM/models/Olmo2.h"
#include "VantrelLLM/models/Olmo3.h"
#include "VantrelLLM/models/OpenELM.h"
#include "VantrelLLM/models/Phi.h"
#include "VantrelLLM/models/Phi3.h"
#include "VantrelLLM/models/Qwen2.h"
#include "VantrelLLM/models/Qwen3.h"
#include "VantrelLLM/models/SmolLM3.h"
#include "VantrelLLM/models/Starcoder2.h"

using namespace VantrelLLM;

namespace {

// The keys most dense records require, with hidden_size 16 and 12 for vocab_size.
const std::string kDense = R"("hidden_size": 16, "num_hidden_layers": 2,
    "intermediate_size": 24, "num_attention_heads": 4, "num_key_value_heads": 2,
    "rms_norm_eps": 1e-5, "vocab_size": 12)";

// Adds the outer braces, so callers pass bare members and can extend kDense with a string that
// starts with a comma. The type goes to the registry as a separate argument; the JSON names a
// model_type only where a row writes one, as openelm does.
std::shared_ptr<LanguageModel> create(const std::string& type, const std::string& members) {
  return LLMTypeRegistry::shared().createModel("{" + members + "}", type);
}

// The model is of class Model and holds the record decoded from the file (its vocabulary).
template <class Model>
std::function<void(const std::shared_ptr<LanguageModel>&)> builds() {
  // Model is fixed when the row is written, and std::function hides it, so checks for different
  // classes fit into one array.
  return [](const std::shared_ptr<LanguageModel>& model) {
    auto typed = std::dynamic_pointer_cast<Model>(model);
    // A fatal assertion returns only from this lambda: it guards the dereference below, while the
    // loop over the rows carries on.
    ASSERT_NE(typed, nullptr);
    // Each row sets vocab_size to 12, which matches neither the 51200 of PhiConfiguration nor the
    // 49152 of Starcoder2Configuration, so a record left at those defaults would fail here.
    EXPECT_EQ(typed->configuration.vocabularySize, 12);
  };
}

TEST(LLMTypeTableTest, EachTypeResolvesToItsRecordAndClass) {
  struct Row {
    std::string type;
    std::string members;
    std::function<void(const std::shared_ptr<LanguageModel>&)> check;
  };
  // Rows add to kDense just the further keys they supply. openelm spells out its own members
  // instead, and mistral3 nests kDense: its row closes the inner text_config object and create
  // closes the outer one.
  const Row rows[] = {
      {"mistral", kDense, builds<LlamaModel>()},
      {"llama", kDense, builds<LlamaModel>()},
      {"phi", kDense + R"(, "max_position_embeddings": 64, "partial_rotary_factor": 0.5,
                    "layer_norm_eps": 1e-5)",
       builds<PhiModel>()},
      {"phi3", kDense + R"(, "max_position_embeddings": 64,
                            "original_max_position_embeddings": 64)",
       builds<Phi3Model>()},
      {"qwen2", kDense, builds<Qwen2Model>()},
      {"qwen3", kDense + R"(, "head_dim": 4)", builds<Qwen3Model>()},
      {"starcoder2", kDense, builds<Starcoder2Model>()},
      {"openelm", R"("model_type": "openelm", "head_dim": 4, "num_transformer_layers": 2,
                     "model_dim": 32, "vocab_size": 12, "ffn_dim_divisor": 8)",
       builds<OpenELMModel>()},
      {"acereason", kDense, builds<Qwen2Model>()},
      {"smollm3", kDense, builds<SmolLM3Model>()},
      {"olmo2", kDense, builds<Olmo2Model>()},
      {"olmo3", kDense + R"(, "max_position_embeddings": 64, "sliding_window": 4)",
       builds<Olmo3Model>()},
      {"mistral3", R"("text_config": {)" + kDense + "}", builds<Mistral3TextModel>()},
  };
  for (const auto& row : rows) {
    // The checks run in a shared lambda, so a failure there would not show which row it came from
    // without this trace.
    SCOPED_TRACE(row.type);
    EXPECT_TRUE(LLMTypeRegistry::shared().contains(row.type));
    // An exception from create is not caught here; it fails the test and leaves the later rows
    // unchecked.
    row.check(create(row.type, row.members));
  }
}

TEST(LLMTypeTableTest, UnknownTypesAreRefused) {
  // Several names are near misses of registered ones: "Olmo2" differs from "olmo2" in case alone,
  // "starcoder" is the start of "starcoder2", and "mistral3_text" extends "mistral3". Matching
  // must therefore be exact, without case folding or prefixes.
  for (const std::string type : {"gemma9", "phi4", "Olmo2", "starcoder", "mistral3_text"}) {
    try {
      create(type, kDense);
      // Reached only when create returns. The failure is not fatal, so the remaining names are
      // still tried.
      ADD_FAILURE() << "created a model for " << type;
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedModelType);
      // The message repeats the type as it was passed in, so "Olmo2" keeps its capital letter.
      EXPECT_EQ(std::string(e.what()), "Unsupported model type: " + type);
    }
  }
}

// No JSON is decoded here, so these defaults are checked apart from whatever the decoder fills in.
// The records are const without an initializer: in a class with no constructor of its own, a new
// plain number or flag lacking a default value would stop this test from compiling.
TEST(LLMTypeTableTest, RecordsMadeInCodeHoldTheirDeclaredDefaults) {
  const LlamaConfiguration llama;
  EXPECT_FALSE(llama.attentionBias);
  EXPECT_FALSE(llama.headDimensions);
  EXPECT_FALSE(llama.maxPositionEmbeddings);
  EXPECT_FALSE(llama.mlpBias);
  // EXPECT_FALSE tests conversion to bool, so it serves for flags that are off and for values that
  // are not set. modelType is unset here, while Mistral3TextConfiguration starts with a string.
  EXPECT_FALSE(llama.modelType);
  EXPECT_FALSE(llama.ropeScaling);
  EXPECT_EQ(llama.ropeTheta, 10000.0f);
  EXPECT_FALSE(llama.ropeTraditional);
  EXPECT_FALSE(llama.tieWordEmbeddings);

  const Qwen2Configuration qwen2;
  EXPECT_FALSE(qwen2.ropeScaling);
  // The rope base depends on the record: 1000000 for both Qwen records, 100000 for Starcoder2 and
  // 10000 for the others in this test.
  EXPECT_EQ(qwen2.ropeTheta, 1000000.0f);
  EXPECT_FALSE(qwen2.ropeTraditional);
  EXPECT_FALSE(qwen2.tieWordEmbeddings);

  const Qwen3Configuration qwen3;
  EXPECT_EQ(qwen3.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(qwen3.ropeScaling);
  EXPECT_EQ(qwen3.ropeTheta, 1000000.0f);
  EXPECT_FALSE(qwen3.tieWordEmbeddings);

  const Mistral3TextConfiguration mistral3;
  EXPECT_FALSE(mistral3.headDimensions);
  EXPECT_FALSE(mistral3.maxPositionEmbeddings);
  EXPECT_EQ(mistral3.modelType, "ministral3");
  EXPECT_FALSE(mistral3.ropeParameters);
  EXPECT_EQ(mistral3.ropeTheta, 10000.0f);
  EXPECT_FALSE(mistral3.slidingWindow);
  EXPECT_FALSE(mistral3.tieWordEmbeddings);

  const PhiConfiguration phi;
  EXPECT_EQ(phi.attentionHeads, 32);
  EXPECT_EQ(phi.hiddenLayers, 32);
  EXPECT_EQ(phi.hiddenSize, 2560);
  // The sizes fit together: 10240 is four times the hidden size, and 2560 over 32 heads gives 80
  // per head.
  EXPECT_EQ(phi.intermediateSize, 10240);
  EXPECT_EQ(phi.kvHeads, 32);
  // The comparison is exact, so the f suffix matters: against a float field, the double 1e-5 would
  // not be equal.
  EXPECT_EQ(phi.layerNormEps, 1e-5f);
  EXPECT_EQ(phi.maxPositionalEmbeddings, 2048);
  EXPECT_EQ(phi.partialRotaryFactor, 0.4f);
  EXPECT_EQ(phi.ropeTheta, 10000.0f);
  EXPECT_EQ(phi.vocabularySize, 51200);

  const Phi3Configuration phi3;
  EXPECT_EQ(phi3.partialRotaryFactor, 1.0f);
  EXPECT_FALSE(phi3.ropeScaling);
  EXPECT_EQ(phi3.ropeTheta, 10000.0f);
  EXPECT_FALSE(phi3.ropeTraditional);
  EXPECT_FALSE(phi3.tieWordEmbeddings);

  const Starcoder2Configuration starcoder2;
  EXPECT_EQ(starcoder2.maxPositionEmbeddings, 16384);
  EXPECT_EQ(starcoder2.normEpsilon, 1e-5f);
  EXPECT_EQ(starcoder2.normType, "layer_norm");
  EXPECT_EQ(starcoder2.ropeTheta, 100000.0f);
  // Tied embeddings are the default here and in SmolLM3Configuration; the other records checked
  // for this field start untied.
  EXPECT_TRUE(starcoder2.tieWordEmbeddings);
  EXPECT_EQ(starcoder2.vocabularySize, 49152);

  const SmolLM3Configuration smollm3;
  EXPECT_FALSE(smollm3.attentionBias);
  EXPECT_FALSE(smollm3.headDimensions);
  EXPECT_FALSE(smollm3.maxPositionEmbeddings);
  EXPECT_FALSE(smollm3.mlpBias);
  // The interval does not fill the list: a record made in code has interval 4 and still an empty
  // noRopeLayers.
  EXPECT_EQ(smollm3.noRopeLayerInterval, 4);
  EXPECT_TRUE(smollm3.noRopeLayers.empty());
  EXPECT_FALSE(smollm3.ropeScaling);
  EXPECT_EQ(smollm3.ropeTheta, 10000.0f);
  EXPECT_FALSE(smollm3.ropeTraditional);
  EXPECT_TRUE(smollm3.tieWordEmbeddings);

  const Olmo2Configuration olmo2;
  EXPECT_FALSE(olmo2.attentionBias);
  EXPECT_FALSE(olmo2.headDimensions);
  EXPECT_FALSE(olmo2.maxPositionEmbeddings);
  EXPECT_FALSE(olmo2.mlpBias);
  EXPECT_FALSE(olmo2.ropeScaling);
  EXPECT_EQ(olmo2.ropeTheta, 10000.0f);
  EXPECT_FALSE(olmo2.ropeTraditional);
  EXPECT_FALSE(olmo2.tieWordEmbeddings);

  const Olmo3Configuration olmo3;
  EXPECT_FALSE(olmo3.attentionBias);
  EXPECT_FALSE(olmo3.headDimensions);
  EXPECT_FALSE(olmo3.ropeScaling);
  EXPECT_EQ(olmo3.ropeTheta, 10000.0f);
  EXPECT_FALSE(olmo3.tieWordEmbeddings);

  const OpenElmConfiguration openelm;
  EXPECT_EQ(openelm.ffnMultipliers, (std::vector<float>{0.5f, 4.0f}));
  EXPECT_TRUE(openelm.ffnWithGlu);
  // kvHeads is a container here, unlike the single count in PhiConfiguration, and like
  // numQueryHeads it stays empty in a record made in code.
  EXPECT_TRUE(openelm.kvHeads.empty());
  EXPECT_TRUE(openelm.normalizeQkProjections);
  EXPECT_EQ(openelm.numGqaGroups, 4);
  EXPECT_TRUE(openelm.numQueryHeads.empty());
  EXPECT_EQ(openelm.qkvMultiplier, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(openelm.rmsNormEps, 1e-6f);
  EXPECT_EQ(openelm.ropeTheta, 10000.0f);
  EXPECT_FALSE(openelm.ropeTraditional);
  EXPECT_TRUE(openelm.shareInputOutputLayers);
}

}  // namespace
