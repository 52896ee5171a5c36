// The rows of the model-type table. Adding an architecture: its file, its include here, and one
// row (or a row per model_type it serves, sharing the creator).

#include "VantrelLLM/Apertus.h"
#include "VantrelLLM/Bitnet.h"
#include "VantrelLLM/Cohere.h"
#include "VantrelLLM/Ernie45.h"
#include "VantrelLLM/Exaone4.h"
#include "VantrelLLM/GLM4.h"
#include "VantrelLLM/Granite.h"
#include "VantrelLLM/Helium.h"
#include "VantrelLLM/Hunyuan.h"
#include "VantrelLLM/Internlm2.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/Lille130m.h"
#include "VantrelLLM/Llama.h"
#include "VantrelLLM/MiMo.h"
#include "VantrelLLM/MiniCPM.h"
#include "VantrelLLM/Mistral3Text.h"
#include "VantrelLLM/Nanbeige.h"
#include "VantrelLLM/NanoChat.h"
#include "VantrelLLM/Olmo2.h"
#include "VantrelLLM/Olmo3.h"
#include "VantrelLLM/OpenELM.h"
#include "VantrelLLM/Phi.h"
#include "VantrelLLM/Phi3.h"
#include "VantrelLLM/Qwen2.h"
#include "VantrelLLM/Qwen3.h"
#include "VantrelLLM/SmolLM3.h"
#include "VantrelLLM/Starcoder2.h"

namespace VantrelLLM {

std::vector<std::pair<std::string, LLMModelCreator>> llmModelTypeTable() {
  const auto llama = createModelFromConfiguration<LlamaConfiguration, LlamaModel>();
  const auto qwen2 = createModelFromConfiguration<Qwen2Configuration, Qwen2Model>();
  return {
      {"mistral", llama},
      {"llama", llama},
      {"phi", createModelFromConfiguration<PhiConfiguration, PhiModel>()},
      {"phi3", createModelFromConfiguration<Phi3Configuration, Phi3Model>()},
      {"qwen2", qwen2},
      {"qwen3", makeQwen3OrRerankerModel},
      {"nanbeige", createModelFromConfiguration<NanbeigeConfiguration, NanbeigeModel>()},
      {"minicpm", createModelFromConfiguration<MiniCPMConfiguration, MiniCPMModel>()},
      {"starcoder2", createModelFromConfiguration<Starcoder2Configuration, Starcoder2Model>()},
      {"openelm", createModelFromConfiguration<OpenElmConfiguration, OpenELMModel>()},
      {"internlm2", createModelFromConfiguration<InternLM2Configuration, InternLM2Model>()},
      {"acereason", qwen2},
      {"bitnet", createModelFromConfiguration<BitnetConfiguration, BitnetModel>()},
      {"smollm3", createModelFromConfiguration<SmolLM3Configuration, SmolLM3Model>()},
      {"lille-130m", createModelFromConfiguration<Lille130mConfiguration, Lille130mModel>()},
      {"olmo2", createModelFromConfiguration<Olmo2Configuration, Olmo2Model>()},
      {"olmo3", createModelFromConfiguration<Olmo3Configuration, Olmo3Model>()},
      {"nanochat", createModelFromConfiguration<NanoChatConfiguration, NanoChatModel>()},
      {"mistral3", createModelFromConfiguration<Mistral3TextConfiguration, Mistral3TextModel>()},
      {"helium", createModelFromConfiguration<HeliumConfiguration, HeliumModel>()},
      {"mimo", createModelFromConfiguration<MiMoConfiguration, MiMoModel>()},
      {"ernie4_5", createModelFromConfiguration<Ernie45Configuration, Ernie45Model>()},
      {"cohere", createModelFromConfiguration<CohereConfiguration, CohereModel>()},
      {"apertus", createModelFromConfiguration<ApertusConfiguration, ApertusModel>()},
      {"exaone4", createModelFromConfiguration<Exaone4Configuration, Exaone4Model>()},
      {"glm4", createModelFromConfiguration<GLM4Configuration, GLM4Model>()},
      {"granite", createModelFromConfiguration<GraniteConfiguration, GraniteModel>()},
      {"hunyuan_v1_dense", createModelFromConfiguration<HunyuanConfiguration, HunyuanModel>()},
  };
}

}  // namespace VantrelLLM
