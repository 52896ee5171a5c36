// What the rotation-quantized loader reads from config.json: recognition, the quantization
// parameters with their defaults and refusals, and the flattening of "text_config".

#include "VantrelLLM/paroquant/ParoQuantConfiguration.h"

#include <gtest/gtest.h>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;

namespace {

// The method name is compared case-sensitively and "architectures" must be an array, where one
// accepted name at any position is enough: the second row passes although "Other" comes first.
// Both keys are looked for at the top level only, so the row that nests quantization_config inside
// text_config is refused.
TEST(ParoQuantConfigurationTest, RecognitionNeedsTheExactMethodAndAnAcceptedArchitecture) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"quantization_config":{"quant_method":"paroquant"},
           "architectures":["Qwen3_5ForConditionalGeneration"]})",
       true},
      {R"({"quantization_config":{"quant_method":"paroquant"},
           "architectures":["Other","Qwen3_5MoeForConditionalGeneration"]})",
       true},
      {R"({"quantization_config":{"quant_method":"ParoQuant"},
           "architectures":["Qwen3_5ForConditionalGeneration"]})",
       false},
      {R"({"quantization_config":{"quant_method":"awq"},
           "architectures":["Qwen3_5ForConditionalGeneration"]})",
       false},
      {R"({"quantization_config":{"quant_method":"paroquant"}})", false},
      {R"({"quantization_config":{"quant_method":"paroquant"},"architectures":["Qwen3ForCausalLM"]})",
       false},
      {R"({"quantization_config":{"quant_method":"paroquant"},
           "architectures":"Qwen3_5ForConditionalGeneration"})",
       false},
      {R"({"quantization_config":"paroquant","architectures":["Qwen3_5ForConditionalGeneration"]})",
       false},
      {R"({"text_config":{"quantization_config":{"quant_method":"paroquant"}},
           "architectures":["Qwen3_5ForConditionalGeneration"]})",
       false},
      // JSON5 is not accepted.
      {R"({quantization_config:{"quant_method":"paroquant"},
           "architectures":["Qwen3_5ForConditionalGeneration"],})",
       false},
      {"[]", false},
      {"", false},
  };
  // Malformed rows, the empty text among them, must return false like any other mismatch. An
  // exception would leave the loop and skip the rows after it.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(isParoQuantConfiguration(text), expected) << text;
  }
}

// A folder without config.json, a path that does not exist and a broken config.json all give a
// plain false, so a caller can probe any directory without a try block.
TEST(ParoQuantConfigurationTest, ADirectoryIsRecognisedByItsConfigFile) {
  test_support::TempFolder folder;
  EXPECT_FALSE(isParoQuantModel(folder.path()));
  EXPECT_FALSE(isParoQuantModel(folder.path() / "absent"));
  folder.write("config.json", R"({"quantization_config":{"quant_method":"paroquant"},
                                  "architectures":["Qwen3_5MoeForConditionalGeneration"]})");
  EXPECT_TRUE(isParoQuantModel(folder.path()));
  // The same folder now has to answer differently, so the verdict cannot be remembered per path.
  folder.write("config.json", "{");
  EXPECT_FALSE(isParoQuantModel(folder.path()));
}

// The parameter reader has three outcomes: a value, an empty result, or an exception.
TEST(ParoQuantConfigurationTest, ParametersTakeDefaultsAndRefuseUnreadableArithmetic) {
  // The fields stand in the order bits, group size, krot, as the next check shows: 8, 64 and 2
  // come back in that order. Naming none of them gives 4, 128 and 8.
  EXPECT_EQ(paroQuantParameters(R"({"quantization_config":{"quant_method":"paroquant"}})"),
            (ParoQuantParameters{4, 128, 8}));
  EXPECT_EQ(paroQuantParameters(R"({"quantization_config":{"bits":8,"group_size":64,"krot":2}})"),
            (ParoQuantParameters{8, 64, 2}));
  // krot is only logged, so an unreadable one keeps its default.
  EXPECT_EQ(paroQuantParameters(R"({"quantization_config":{"krot":"x"}})"),
            (ParoQuantParameters{4, 128, 8}));
  // Valid JSON without a quantization_config object means "no parameters" and gives an empty
  // result. Broken syntax is different and lets the parser's own exception through.
  EXPECT_FALSE(paroQuantParameters(R"({"quantization":{}})"));
  EXPECT_FALSE(paroQuantParameters(R"({"quantization_config":[]})"));
  EXPECT_FALSE(paroQuantParameters("[1]"));
  EXPECT_THROW(paroQuantParameters("{"), nlohmann::json::parse_error);
  // Bits and group size change the arithmetic: a value that cannot be read is refused.
  for (const auto* text :
       {R"({"quantization_config":{"bits":"4"}})", R"({"quantization_config":{"bits":4.5}})",
        R"({"quantization_config":{"group_size":0}})",
        R"({"quantization_config":{"group_size":-64}})",
        R"({"quantization_config":{"group_size":99999999999}})"}) {
    // The message has to contain the key's prefix so that a user can find the bad setting. The
    // value 99999999999 is a whole number but lies above 2147483647, the largest 32-bit int.
    try {
      paroQuantParameters(text);
      // This failure is not fatal, so the remaining texts are still tried.
      ADD_FAILURE() << text;
    } catch (const VantrelCommon::ModelFactoryError& error) {
      EXPECT_NE(std::string(error.what()).find("quantization_config."), std::string::npos)
          << error.what();
    }
  }
}

// Inner keys win over outer ones, with model_type as the exception: hidden_size goes from 1 to 64,
// while "qwen3_5" survives over "qwen3_5_text".
TEST(ParoQuantConfigurationTest, TheTextConfigurationIsLiftedKeepingTheTopModelType) {
  const auto root = nlohmann::ordered_json::parse(
      R"({"model_type":"qwen3_5","hidden_size":1,"quantization_config":{"bits":4},
          "text_config":{"model_type":"qwen3_5_text","hidden_size":64,
                         "quantization_config":{"bits":8}}})");
  const auto flat = flattenTextConfiguration(root);
  EXPECT_EQ(flat["model_type"], "qwen3_5");
  EXPECT_EQ(flat["hidden_size"], 64);
  // The whole quantization_config block is replaced too, so reading the parameters before
  // flattening would give 4 bits instead of 8.
  EXPECT_EQ(paroQuantParameters(flat.dump())->bits, 8);

  // With no outer model_type to keep, the inner one is used.
  const auto withoutType = flattenTextConfiguration(
      nlohmann::ordered_json::parse(R"({"text_config":{"model_type":"inner"}})"));
  EXPECT_EQ(withoutType["model_type"], "inner");
  // A text_config that is not an object cannot be lifted, and the input comes back unchanged with
  // that key still in it.
  const auto plain = nlohmann::ordered_json::parse(R"({"text_config":3,"a":1})");
  EXPECT_EQ(flattenTextConfiguration(plain), plain);
}

}  // namespace
