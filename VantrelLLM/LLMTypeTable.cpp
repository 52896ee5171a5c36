// The rows of the model-type table. Adding an architecture: its file, its include here, and one
// row (or a row per model_type it serves, sharing the creator).

#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/AfMoE.h"
#include "VantrelLLM/models/Apertus.h"
#include "VantrelLLM/models/BaichuanM1.h"
#include "VantrelLLM/models/BailingMoe.h"
#include "VantrelLLM/models/Bitnet.h"
#include "VantrelLLM/models/Cohere.h"
#include "VantrelLLM/models/DeepseekV2.h"
#include "VantrelLLM/models/DeepseekV3.h"
#include "VantrelLLM/models/Ernie45.h"
#include "VantrelLLM/models/Exaone4.h"
#include "VantrelLLM/models/FalconH1.h"
#include "VantrelLLM/models/GLM4.h"
#include "VantrelLLM/models/GLM4MoE.h"
#include "VantrelLLM/models/GLM4MoELite.h"
#include "VantrelLLM/models/GPTOSS.h"
#include "VantrelLLM/models/Gemma.h"
#include "VantrelLLM/models/Gemma2.h"
#include "VantrelLLM/models/Gemma3Text.h"
#include "VantrelLLM/models/Gemma3nText.h"
#include "VantrelLLM/models/Gemma4.h"
#include "VantrelLLM/models/Gemma4Text.h"
#include "VantrelLLM/models/Granite.h"
#include "VantrelLLM/models/GraniteMoeHybrid.h"
#include "VantrelLLM/models/Helium.h"
#include "VantrelLLM/models/Hunyuan.h"
#include "VantrelLLM/models/Internlm2.h"
#include "VantrelLLM/models/Jamba.h"
#include "VantrelLLM/models/LFM2.h"
#include "VantrelLLM/models/LFM2MoE.h"
#include "VantrelLLM/models/Lille130m.h"
#include "VantrelLLM/models/Llama.h"
#include "VantrelLLM/models/Mamba2.h"
#include "VantrelLLM/models/MiMo.h"
#include "VantrelLLM/models/MiMoV2Flash.h"
#include "VantrelLLM/models/MiniCPM.h"
#include "VantrelLLM/models/MiniMax.h"
#include "VantrelLLM/models/Mistral3Text.h"
#include "VantrelLLM/models/Mixtral.h"
#include "VantrelLLM/models/Nanbeige.h"
#include "VantrelLLM/models/NanoChat.h"
#include "VantrelLLM/models/NemotronH.h"
#include "VantrelLLM/models/Olmo2.h"
#include "VantrelLLM/models/Olmo3.h"
#include "VantrelLLM/models/OlmoE.h"
#include "VantrelLLM/models/OpenELM.h"
#include "VantrelLLM/models/Phi.h"
#include "VantrelLLM/models/Phi3.h"
#include "VantrelLLM/models/PhiMoE.h"
#include "VantrelLLM/models/Qwen2.h"
#include "VantrelLLM/models/Qwen3.h"
#include "VantrelLLM/models/Qwen35.h"
#include "VantrelLLM/models/Qwen35Text.h"
#include "VantrelLLM/models/Qwen3MoE.h"
#include "VantrelLLM/models/SmolLM3.h"
#include "VantrelLLM/models/Starcoder2.h"

namespace VantrelLLM {

// Pairs each model_type string with the creator for it. No configuration is at hand here, so
// nothing is decoded and no model is built until the factory calls createModel with the text of a
// config.json. For "deepseek_v3" that leads to the row that decodes a DeepseekV3Configuration and
// builds a DeepseekV3Model. The strings are the keys of the registry's map, so they must match
// config.json exactly, as in "lille-130m" with a hyphen and "ernie4_5" with an underscore. Each
// may appear once, as makeSharedTypeRegistry stops the process on a repeat.
std::vector<std::pair<std::string, LLMModelCreator>> llmModelTypeTable() {
  // Serves "mistral" and "llama": both decode the same configuration record and build the same
  // model class, so a change to LlamaConfiguration or LlamaModel affects both types.
  const auto llama = createModelFromConfiguration<LlamaConfiguration, LlamaModel>();
  // Serves "qwen2" and "acereason". The "qwen3" row does not follow this pattern: it names the
  // function makeQwen3OrRerankerModel directly instead of a creator made from a configuration and
  // model pair.
  const auto qwen2 = createModelFromConfiguration<Qwen2Configuration, Qwen2Model>();
  // Serves "gemma3" and "gemma3_text", so both names lead to the text model. "gemma3n" is a
  // separate row with its own configuration and model classes.
  const auto gemma3 = createModelFromConfiguration<Gemma3TextConfiguration, Gemma3TextModel>();
  // Serves "gemma4" and "gemma4_unified". Here "gemma4_text" is not an alias, unlike "gemma3_text"
  // above: it has its own Gemma4TextConfiguration and Gemma4TextModel, so the three names must not
  // be folded into one creator.
  const auto gemma4 = createModelFromConfiguration<Gemma4Configuration, Gemma4Model>();
  // The vector copies its rows out of the braced list, so aliases end up with independent copies
  // of a creator and makeSharedTypeRegistry can move one without emptying another. Row order does
  // not affect the lookup, since the rows go into a map. Sharing a configuration class is not
  // enough to share a creator: "qwen3_5" and "qwen3_5_moe" both decode Qwen35Configuration, but
  // the first builds a Qwen35Model and the second a Qwen35MoEModel. When adding a type that reuses
  // an existing pair, name the creator above and use it in both rows.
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
      {"mixtral", createModelFromConfiguration<MixtralConfiguration, MixtralModel>()},
      {"olmoe", createModelFromConfiguration<OlmoEConfiguration, OlmoEModel>()},
      {"qwen3_moe", createModelFromConfiguration<Qwen3MoEConfiguration, Qwen3MoEModel>()},
      {"phimoe", createModelFromConfiguration<PhiMoEConfiguration, PhiMoEModel>()},
      {"deepseek_v2", createModelFromConfiguration<DeepseekV2Configuration, DeepseekV2Model>()},
      {"deepseek_v3", createModelFromConfiguration<DeepseekV3Configuration, DeepseekV3Model>()},
      {"glm4_moe_lite", createModelFromConfiguration<GLM4MoELiteConfiguration, GLM4MoELiteModel>()},
      {"gemma", createModelFromConfiguration<GemmaConfiguration, GemmaModel>()},
      {"gemma2", createModelFromConfiguration<Gemma2Configuration, Gemma2Model>()},
      {"gemma3", gemma3},
      {"gemma3_text", gemma3},
      {"gemma3n", createModelFromConfiguration<Gemma3nTextConfiguration, Gemma3nTextModel>()},
      {"gemma4_text", createModelFromConfiguration<Gemma4TextConfiguration, Gemma4TextModel>()},
      {"gemma4", gemma4},
      {"gemma4_unified", gemma4},
      {"mamba2", createModelFromConfiguration<Mamba2Configuration, Mamba2Model>()},
      {"nemotron_h", createModelFromConfiguration<NemotronHConfiguration, NemotronHModel>()},
      {"falcon_h1", createModelFromConfiguration<FalconH1Configuration, FalconH1Model>()},
      {"granitemoehybrid",
       createModelFromConfiguration<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>()},
      {"afmoe", createModelFromConfiguration<AfMoEConfiguration, AfMoEModel>()},
      {"bailing_moe", createModelFromConfiguration<BailingMoeConfiguration, BailingMoeModel>()},
      {"glm4_moe", createModelFromConfiguration<GLM4MoEConfiguration, GLM4MoEModel>()},
      {"gpt_oss", createModelFromConfiguration<GPTOSSConfiguration, GPTOSSModel>()},
      {"lfm2", createModelFromConfiguration<LFM2Configuration, LFM2Model>()},
      {"lfm2_moe", createModelFromConfiguration<LFM2MoEConfiguration, LFM2MoEModel>()},
      {"jamba", createModelFromConfiguration<JambaConfiguration, JambaModel>()},
      {"baichuan_m1", createModelFromConfiguration<BaichuanM1Configuration, BaichuanM1Model>()},
      {"minimax", createModelFromConfiguration<MiniMaxConfiguration, MiniMaxModel>()},
      {"mimo_v2_flash", createModelFromConfiguration<MiMoV2FlashConfiguration, MiMoV2FlashModel>()},
      {"qwen3_5_text", createModelFromConfiguration<Qwen35TextConfiguration, Qwen35TextModel>()},
      {"qwen3_5", createModelFromConfiguration<Qwen35Configuration, Qwen35Model>()},
      {"qwen3_5_moe", createModelFromConfiguration<Qwen35Configuration, Qwen35MoEModel>()},
  };
}

}  // namespace VantrelLLM
