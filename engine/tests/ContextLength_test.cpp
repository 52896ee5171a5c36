/*
 * Checks how contextLength turns a parsed config.json into a bound on the prompt's length. Two
 * tables of JSON texts drive it: in the first each text gives a length or none, in the second each
 * makes it throw. A configuration that names no usable length is thus an ordinary result, while a
 * number below 1 is an error. Every case is parsed afresh and stands alone, so rows can be added
 * in any order.
 */
#include "engine/ContextLength.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VantrelCommon/load/ModelFactoryError.h"

namespace engine {
namespace {

// Where two keys are present the row fixes which one counts: n_positions with 1024, not
// max_position_embeddings with 2048. Scaling multiplies the original window, 32768 * 4 = 131072
// for yarn, but 8192 * 8 = 65536 stays within the llama3 row's 131072, which is kept.
TEST(ContextLength, TheConfigurationsNameForItOrNone) {
  const struct {
    const char* configuration;
    // Empty means no bound, which a number written as a string and a document that is no object
    // also give, without throwing.
    std::optional<std::int64_t> length;
  } cases[] = {
      {R"({"max_position_embeddings": 8192})", 8192},
      {R"({"n_positions": 1024, "max_position_embeddings": 2048})", 2048},
      {R"({"seq_length": 32768})", 32768},
      {R"({"max_context_length": 2048})", 2048},
      // A multimodal folder: its text decoder's.
      {R"({"vision_config": {}, "text_config": {"max_position_embeddings": 131072}})", 131072},
      // A window stretched by its rotary scaling, and one whose scaling stays within it.
      {R"({"max_position_embeddings": 32768, "rope_scaling": {"type": "yarn", "factor": 4.0,
          "original_max_position_embeddings": 32768}})",
       131072},
      {R"({"max_position_embeddings": 131072, "rope_scaling": {"rope_type": "llama3",
          "factor": 8.0, "original_max_position_embeddings": 8192}})",
       131072},
      // Nothing usable: no bound.
      {R"({"d_model": 768})", std::nullopt},
      {R"({"max_position_embeddings": "8192"})", std::nullopt},
      {R"([8192])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contextLength(nlohmann::ordered_json::parse(c.configuration)), c.length)
        << c.configuration;
  }
}

// A length below 1 would leave every prompt unbounded: the configuration is refused, naming the
// key and its value, whichever name the family gives it.
TEST(ContextLength, ALengthBelowOneIsRefusedNamingItsKey) {
  // A usable second key does not rescue a bad one: 0 is refused beside an n_positions of 1024.
  const struct {
    const char* configuration;
    const char* message;
  } cases[] = {
      {R"({"max_position_embeddings": -1})",
       "Invalid model configuration: config.json: max_position_embeddings must be at least 1, got "
       "-1"},
      {R"({"max_position_embeddings": 0, "n_positions": 1024})",
       "Invalid model configuration: config.json: max_position_embeddings must be at least 1, got "
       "0"},
      {R"({"n_ctx": -2048.5})",
       "Invalid model configuration: config.json: n_ctx must be at least 1, got -2048.5"},
      {R"({"vision_config": {}, "text_config": {"max_position_embeddings": -131072}})",
       "Invalid model configuration: config.json: text_config.max_position_embeddings must be at "
       "least 1, got -131072"},
  };
  for (const auto& c : cases) {
    try {
      // Returning at all is the failure here; value_or covers a return without a length.
      const auto length = contextLength(nlohmann::ordered_json::parse(c.configuration));
      ADD_FAILURE() << c.configuration << " gave " << length.value_or(0);
    } catch (const VantrelCommon::ModelFactoryError& error) {
      EXPECT_EQ(error.kind(), VantrelCommon::ModelFactoryError::Kind::invalidConfiguration);
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace engine
