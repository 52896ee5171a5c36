// The rows of the model-type table. Adding an architecture: its file, its include here, and one
// row (or a row per model_type it serves, sharing the creator).

#include "VantrelLLM/Bitnet.h"
#include "VantrelLLM/Hunyuan.h"
#include "VantrelLLM/Internlm2.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/Lille130m.h"
#include "VantrelLLM/Llama.h"
#include "VantrelLLM/MiniCPM.h"
#include "VantrelLLM/Nanbeige.h"
#include "VantrelLLM/NanoChat.h"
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
      {"nanbeige", createModelFromConfiguration<NanbeigeConfiguration, NanbeigeModel>()},
      {"minicpm", createModelFromConfiguration<MiniCPMConfiguration, MiniCPMModel>()},
      {"internlm2", createModelFromConfiguration<InternLM2Configuration, InternLM2Model>()},
      {"acereason", qwen2},
      {"bitnet", createModelFromConfiguration<BitnetConfiguration, BitnetModel>()},
      {"lille-130m", createModelFromConfiguration<Lille130mConfiguration, Lille130mModel>()},
      {"nanochat", createModelFromConfiguration<NanoChatConfiguration, NanoChatModel>()},
      {"hunyuan_v1_dense", createModelFromConfiguration<HunyuanConfiguration, HunyuanModel>()},
  };
}

}  // namespace VantrelLLM
