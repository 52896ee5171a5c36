// The rows of the model-type table. Adding an architecture: its file, its include here, and one
// row (or a row per model_type it serves, sharing the creator).

#include "VantrelLLM/Apertus.h"
#include "VantrelLLM/Cohere.h"
#include "VantrelLLM/Ernie45.h"
#include "VantrelLLM/Exaone4.h"
#include "VantrelLLM/GLM4.h"
#include "VantrelLLM/Granite.h"
#include "VantrelLLM/Helium.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/Llama.h"
#include "VantrelLLM/MiMo.h"
#include "VantrelLLM/Qwen2.h"
#include "VantrelLLM/Qwen3.h"

namespace VantrelLLM {

std::vector<std::pair<std::string, LLMModelCreator>> llmModelTypeTable() {
  const auto llama = createModelFromConfiguration<LlamaConfiguration, LlamaModel>();
  const auto qwen2 = createModelFromConfiguration<Qwen2Configuration, Qwen2Model>();
  return {
      {"mistral", llama},
      {"llama", llama},
      {"qwen2", qwen2},
      {"qwen3", makeQwen3OrRerankerModel},
      {"acereason", qwen2},
      {"helium", createModelFromConfiguration<HeliumConfiguration, HeliumModel>()},
      {"mimo", createModelFromConfiguration<MiMoConfiguration, MiMoModel>()},
      {"ernie4_5", createModelFromConfiguration<Ernie45Configuration, Ernie45Model>()},
      {"cohere", createModelFromConfiguration<CohereConfiguration, CohereModel>()},
      {"apertus", createModelFromConfiguration<ApertusConfiguration, ApertusModel>()},
      {"exaone4", createModelFromConfiguration<Exaone4Configuration, Exaone4Model>()},
      {"glm4", createModelFromConfiguration<GLM4Configuration, GLM4Model>()},
      {"granite", createModelFromConfiguration<GraniteConfiguration, GraniteModel>()},
  };
}

}  // namespace VantrelLLM
