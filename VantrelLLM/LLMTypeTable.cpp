// The rows of the model-type table. Adding an architecture: its file, its include here, and one
// row (or a row per model_type it serves, sharing the creator).

#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/Llama.h"
#include "VantrelLLM/Qwen2.h"
#include "VantrelLLM/Qwen3.h"

namespace VantrelLLM {

std::vector<std::pair<std::string, LLMModelCreator>> llmModelTypeTable() {
  const auto llama = createModelFromConfiguration<LlamaConfiguration, LlamaModel>();
  const auto qwen2 = createModelFromConfiguration<Qwen2Configuration, Qwen2Model>();
  return {
      {"mistral", llama},   {"llama", llama}, {"qwen2", qwen2}, {"qwen3", makeQwen3OrRerankerModel},
      {"acereason", qwen2},
  };
}

}  // namespace VantrelLLM
