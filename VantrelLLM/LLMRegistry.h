/*
 * Keeps the model list in a single macro table, so that a row is written once and yields a
 * declaration, a definition and a place in the list. The class below expands the table into member
 * declarations; the source file expands it again into the function bodies and into
 * allConfigurations(). To add a model, add a row: its first column must be a C++ identifier no
 * other row uses, since it becomes a function name. Each row but the last ends in a backslash, and
 * a row without it would cut the table short.
 */
#pragma once

// The known text-model configurations of the Hugging Face hub: repository id, revision "main",
// a prompt to try the model with, and the extra end token or tool-call format the model's own
// files do not give. The shared text-model factory holds LLMRegistry::shared() as its model
// registry; the service loads models from folders and does not consult it.

#include <vector>

#include "VantrelCommon/load/AbstractModelRegistry.h"

// Each entry: X(name, hub id, default prompt, extra end token ("" for none), tool-call format).
#define VANTREL_LLM_REGISTRY_ENTRIES(X, TOOL, NO_TOOL)                                             \
  X(codeLlama13b4bit, "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX",                          \
    "func sortArray(_ values: [Int]) -> [Int] { <FILL_ME> }", "", NO_TOOL)                         \
  X(deepSeekR1_7B_4bit, "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit",                          \
    "Is 9.9 greater or 9.11?", "", NO_TOOL)                                                        \
  X(falconH1R7B, "tiiuae/Falcon-H1R-7B",                                                           \
    "If the product of two numbers is 360 and their GCD is 6, what is their LCM?", "", NO_TOOL)    \
  X(gemma2bQuantized, "mlx-community/quantized-gemma-2b-it",                                       \
    "what is the difference between lettuce and cabbage?", "", NO_TOOL)                            \
  X(gemma_2_2b_it_4bit, "mlx-community/gemma-2-2b-it-4bit",                                        \
    "What is the difference between lettuce and cabbage?", "", NO_TOOL)                            \
  X(gemma_2_9b_it_4bit, "mlx-community/gemma-2-9b-it-4bit",                                        \
    "What is the difference between lettuce and cabbage?", "", NO_TOOL)                            \
  X(gemma3_1B_qat_4bit, "mlx-community/gemma-3-1b-it-qat-4bit",                                    \
    "What is the difference between a fruit and a vegetable?", "<end_of_turn>", NO_TOOL)           \
  X(gemma3n_E4B_it_lm_bf16, "mlx-community/gemma-3n-E4B-it-lm-bf16",                               \
    "What is the difference between a fruit and a vegetable?", "<end_of_turn>", NO_TOOL)           \
  X(gemma3n_E2B_it_lm_bf16, "mlx-community/gemma-3n-E2B-it-lm-bf16",                               \
    "What is the difference between a fruit and a vegetable?", "<end_of_turn>", NO_TOOL)           \
  X(gemma3n_E4B_it_lm_4bit, "mlx-community/gemma-3n-E4B-it-lm-4bit",                               \
    "What is the difference between a fruit and a vegetable?", "<end_of_turn>", NO_TOOL)           \
  X(gemma3n_E2B_it_lm_4bit, "mlx-community/gemma-3n-E2B-it-lm-4bit",                               \
    "What is the difference between a fruit and a vegetable?", "<end_of_turn>", NO_TOOL)           \
  X(gemma4_e4b_it_4bit, "mlx-community/gemma-4-e4b-it-4bit",                                       \
    "What is the difference between a fruit and a vegetable?", "<turn|>", NO_TOOL)                 \
  X(gemma4_e2b_it_4bit, "mlx-community/gemma-4-e2b-it-4bit",                                       \
    "What is the difference between a fruit and a vegetable?", "<turn|>", NO_TOOL)                 \
  X(translategemma_4b_it_4bit, "mlx-community/translategemma-4b-it-4bit", "Hello, how are you?",   \
    "<end_of_turn>", NO_TOOL)                                                                      \
  X(translategemma_4b_it_8bit, "mlx-community/translategemma-4b-it-8bit", "Hello, how are you?",   \
    "<end_of_turn>", NO_TOOL)                                                                      \
  X(translategemma_12b_it_4bit, "mlx-community/translategemma-12b-it-4bit", "Hello, how are you?", \
    "<end_of_turn>", NO_TOOL)                                                                      \
  X(translategemma_12b_it_8bit, "mlx-community/translategemma-12b-it-8bit", "Hello, how are you?", \
    "<end_of_turn>", NO_TOOL)                                                                      \
  X(translategemma_27b_it_4bit, "mlx-community/translategemma-27b-it-4bit", "Hello, how are you?", \
    "<end_of_turn>", NO_TOOL)                                                                      \
  X(translategemma_27b_it_8bit, "mlx-community/translategemma-27b-it-8bit", "Hello, how are you?", \
    "<end_of_turn>", NO_TOOL)                                                                      \
  X(hunyuan_mt_7b_4bit, "mlx-community/Hunyuan-MT-7B-4bit",                                        \
    "Translate the following text into Chinese: Hello, how are you?", "", NO_TOOL)                 \
  X(hunyuan_mt_7b_8bit, "mlx-community/Hunyuan-MT-7B-8bit",                                        \
    "Translate the following text into Chinese: Hello, how are you?", "", NO_TOOL)                 \
  X(hy_mt2_7b_4bit, "mlx-community/Hy-MT2-7B-4bit",                                                \
    "Translate the following text into Chinese: Hello, how are you?", "", NO_TOOL)                 \
  X(hy_mt2_7b_8bit, "mlx-community/Hy-MT2-7B-8bit",                                                \
    "Translate the following text into Chinese: Hello, how are you?", "", NO_TOOL)                 \
  X(granite3_3_2b_4bit, "mlx-community/granite-3.3-2b-instruct-4bit", "", "", NO_TOOL)             \
  X(granite_4_0_h_tiny_4bit_dwq, "mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", "", "", NO_TOOL)     \
  X(helium_1_2b_4bit, "mlx-community/helium-1-preview-2b-4bit", "Why is the sky blue?", "",        \
    NO_TOOL)                                                                                       \
  X(llama3_1_8B_4bit, "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit",                             \
    "What is the difference between a fruit and a vegetable?", "<|eot_id|>", NO_TOOL)              \
  X(llama3_2_1B_4bit, "mlx-community/Llama-3.2-1B-Instruct-4bit",                                  \
    "What is the difference between a fruit and a vegetable?", "<|eot_id|>", NO_TOOL)              \
  X(llama3_2_3B_4bit, "mlx-community/Llama-3.2-3B-Instruct-4bit",                                  \
    "What is the difference between a fruit and a vegetable?", "<|eot_id|>", NO_TOOL)              \
  X(llama3_8B_4bit, "mlx-community/Meta-Llama-3-8B-Instruct-4bit",                                 \
    "What is the difference between a fruit and a vegetable?", "<|eot_id|>", NO_TOOL)              \
  X(mistral7B4bit, "mlx-community/Mistral-7B-Instruct-v0.3-4bit",                                  \
    "Describe the Swift programming language.", "", NO_TOOL)                                       \
  X(mistralNeMo4bit, "mlx-community/Mistral-Nemo-Instruct-2407-4bit", "Explain quaternions.", "",  \
    NO_TOOL)                                                                                       \
  X(openelm270m4bit, "mlx-community/OpenELM-270M-Instruct", "Once upon a time there was", "",      \
    NO_TOOL)                                                                                       \
  X(phi3_5MoE, "mlx-community/Phi-3.5-MoE-instruct-4bit",                                          \
    "What is the gravity on Mars and the moon?", "<|end|>", NO_TOOL)                               \
  X(phi3_5_4bit, "mlx-community/Phi-3.5-mini-instruct-4bit",                                       \
    "What is the gravity on Mars and the moon?", "<|end|>", NO_TOOL)                               \
  X(phi4bit, "mlx-community/phi-2-hf-4bit-mlx", "Why is the sky blue?", "", NO_TOOL)               \
  X(qwen205b4bit, "mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", "<|im_end|>",    \
    NO_TOOL)                                                                                       \
  X(qwen2_5_7b, "mlx-community/Qwen2.5-7B-Instruct-4bit", "Why is the sky blue?", "<|im_end|>",    \
    NO_TOOL)                                                                                       \
  X(qwen2_5_1_5b, "mlx-community/Qwen2.5-1.5B-Instruct-4bit", "Why is the sky blue?",              \
    "<|im_end|>", NO_TOOL)                                                                         \
  X(qwen3_0_6b_4bit, "mlx-community/Qwen3-0.6B-4bit", "Why is the sky blue?", "<|im_end|>",        \
    NO_TOOL)                                                                                       \
  X(qwen3_1_7b_4bit, "mlx-community/Qwen3-1.7B-4bit", "Why is the sky blue?", "<|im_end|>",        \
    NO_TOOL)                                                                                       \
  X(qwen3_4b_4bit, "mlx-community/Qwen3-4B-4bit", "Why is the sky blue?", "<|im_end|>", NO_TOOL)   \
  X(qwen3_8b_4bit, "mlx-community/Qwen3-8B-4bit", "Why is the sky blue?", "<|im_end|>", NO_TOOL)   \
  X(jina_reranker_v3_mlx, "jinaai/jina-reranker-v3-mlx", "", "", NO_TOOL)                          \
  X(qwen3MoE_30b_a3b_4bit, "mlx-community/Qwen3-30B-A3B-4bit", "Why is the sky blue?",             \
    "<|im_end|>", NO_TOOL)                                                                         \
  X(qwen3_5_2b_4bit, "mlx-community/Qwen3.5-2B-4bit", "Why is the sky blue?", "<|im_end|>",        \
    NO_TOOL)                                                                                       \
  X(qwen3_6_27b_4bit, "mlx-community/Qwen3.6-27B-4bit", "Why is the sky blue?", "<|im_end|>",      \
    NO_TOOL)                                                                                       \
  X(smolLM_135M_4bit, "mlx-community/SmolLM-135M-Instruct-4bit",                                   \
    "Tell me about the history of Spain.", "", NO_TOOL)                                            \
  X(deepseek_r1_4bit, "mlx-community/DeepSeek-R1-4bit", "Tell me about the history of Spain.", "", \
    NO_TOOL)                                                                                       \
  X(mimo_7b_sft_4bit, "mlx-community/MiMo-7B-SFT-4bit", "Why is the sky blue?", "", NO_TOOL)       \
  X(glm4_9b_4bit, "mlx-community/GLM-4-9B-0414-4bit", "Why is the sky blue?", "", TOOL(glm4))      \
  X(acereason_7b_4bit, "mlx-community/AceReason-Nemotron-7B-4bit", "", "", NO_TOOL)                \
  X(bitnet_b1_58_2b_4t_4bit, "mlx-community/bitnet-b1.58-2B-4T-4bit", "Why is the sky blue?", "",  \
    NO_TOOL)                                                                                       \
  X(smollm3_3b_4bit, "mlx-community/SmolLM3-3B-4bit", "Why is the sky blue?", "", NO_TOOL)         \
  X(ernie_45_0_3BPT_bf16_ft, "mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", "Why is the sky blue?",    \
    "", NO_TOOL)                                                                                   \
  X(lfm2_1_2b_4bit, "mlx-community/LFM2-1.2B-4bit", "Why is the sky blue?", "", TOOL(lfm2))        \
  X(baichuan_m1_14b_instruct_4bit, "mlx-community/Baichuan-M1-14B-Instruct-4bit-ft",               \
    "Why is the sky blue?", "", NO_TOOL)                                                           \
  X(exaone_4_0_1_2b_4bit, "mlx-community/exaone-4.0-1.2b-4bit", "Why is the sky blue?", "",        \
    NO_TOOL)                                                                                       \
  X(lille_130m_bf16, "mlx-community/lille-130m-instruct-bf16", "Why is the sky blue?", "",         \
    NO_TOOL)                                                                                       \
  X(olmoe_1b_7b_0125_instruct_4bit, "mlx-community/OLMoE-1B-7B-0125-Instruct-4bit",                \
    "Why is the sky blue?", "", NO_TOOL)                                                           \
  X(olmo_2_1124_7B_Instruct_4bit, "mlx-community/OLMo-2-1124-7B-Instruct-4bit",                    \
    "Why is the sky blue?", "", NO_TOOL)                                                           \
  X(ling_mini_2_2bit, "mlx-community/Ling-mini-2.0-2bit-DWQ", "Why is the sky blue?", "", NO_TOOL) \
  X(lfm2_8b_a1b_3bit_mlx, "mlx-community/LFM2-8B-A1B-3bit-MLX", "", "", TOOL(lfm2))                \
  X(nanochat_d20_mlx, "dnakov/nanochat-d20-mlx", "", "", NO_TOOL)                                  \
  X(gpt_oss_20b_MXFP4_Q8, "mlx-community/gpt-oss-20b-MXFP4-Q8", "Why is the sky blue?", "",        \
    NO_TOOL)                                                                                       \
  X(jamba_3b_4bit, "mlx-community/AI21-Jamba-Reasoning-3B-4bit", "", "", NO_TOOL)                  \
  X(nemotron_labs_diffusion_3b_4bit, "mlx-community/Nemotron-Labs-Diffusion-3B-4bit",              \
    "Explain quaternions.", "", NO_TOOL)

namespace VantrelLLM {

using namespace VantrelCommon;

// Adds no data of its own to the base class: the configurations go in through the inherited
// constructor, and the rest is static. The per-entry functions work without a registry object and
// do not search one. LLMRegistry::glm4_9b_4bit(), for example, returns a configuration with its
// hub id, revision "main", the prompt "Why is the sky blue?", no extra end token and the glm4
// tool-call format; qwen3_8b_4bit() has "<|im_end|>" as its extra end token and leaves the
// tool-call format unset, so that other sources can decide it.
class LLMRegistry : public AbstractModelRegistry {
 public:
  using AbstractModelRegistry::AbstractModelRegistry;

  // Built on first use from allConfigurations(), once; lives for the process.
  static LLMRegistry& shared();
  // The 67 entries in table order.
  static std::vector<ModelConfiguration> allConfigurations();

  // One member per entry; each returns a copy of an entry built once.
#define VANTREL_LLM_REGISTRY_DECLARE(name, id, prompt, eos, tool) static ModelConfiguration name();
// The table needs something to put in place of its TOOL and NO_TOOL parameters, though a
// declaration has no use for either. A row with TOOL(lfm2) passes this macro with an argument and
// a NO_TOOL row passes its bare name; both disappear because the declaring macro does not use its
// tool parameter. This spares the header from naming ToolCallFormat values, which the source file
// does with its own pair of macros.
#define VANTREL_LLM_REGISTRY_IGNORE(...)
  // Becomes one static member declaration per row, such as "static ModelConfiguration
  // lfm2_1_2b_4bit();", so a compiler message about a bad or repeated name in the table points at
  // this expansion. The helper macros are undefined right after it to keep them out of the files
  // that include this header. The table macro itself has to stay defined, because the source file
  // expands it again with macros of its own.
  VANTREL_LLM_REGISTRY_ENTRIES(VANTREL_LLM_REGISTRY_DECLARE, VANTREL_LLM_REGISTRY_IGNORE,
                               VANTREL_LLM_REGISTRY_IGNORE)
#undef VANTREL_LLM_REGISTRY_DECLARE
#undef VANTREL_LLM_REGISTRY_IGNORE
};

}  // namespace VantrelLLM
