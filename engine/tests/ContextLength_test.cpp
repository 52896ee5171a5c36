#include "engine/ContextLength.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace engine {
namespace {

TEST(ContextLength, TheConfigurationsNameForItOrNone) {
  const struct {
    const char* configuration;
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
      {R"({"max_position_embeddings": 0})", std::nullopt},
      {R"({"max_position_embeddings": "8192"})", std::nullopt},
      {R"([8192])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contextLength(nlohmann::ordered_json::parse(c.configuration)), c.length)
        << c.configuration;
  }
}

}  // namespace
}  // namespace engine
