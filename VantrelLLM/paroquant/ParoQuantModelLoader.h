#pragma once

// The loader of rotation-quantized (ParoQuant) Qwen3.5 checkpoints, dense or mixture-of-experts,
// stored in the AutoAWQ 4-bit layout or already in the affine quantized layout. It creates the
// architecture through a model-type registry, takes the converted weights from the directory's
// prepared checkpoint or converts the safetensors files (and then writes the prepared checkpoint
// in the background), swaps in the rotation layers, loads, checks and prepares the rotations,
// and returns the model in a container with ParoQuantInputProcessor. Each phase's time is logged
// under the "paroquant" category.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/ModelTypeRegistry.h"
#include "VantrelCommon/load/TokenizerLoader.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelLLM {

// Loads the model on the calling thread. A given tool-call format is used as it is; without one
// the chat-conventions registry, then the tokenizer directory and the model decide. Throws the
// file, decoding, registry, ParoQuantError, update and tokenizer errors; a failed load writes no
// prepared checkpoint.
std::shared_ptr<VantrelCommon::ModelContainer> loadParoQuantModel(
    const std::filesystem::path& directory,
    VantrelCommon::ModelTypeRegistry<VantrelCommon::LanguageModel>& typeRegistry,
    const VantrelCommon::TokenizerLoader& tokenizerLoader,
    std::optional<VantrelCommon::ToolCallFormat> toolCallFormat = std::nullopt);

// A layer the checkpoint stores quantized but not rotated: path + ".scales" without
// path + ".theta".
bool isPlainQuantizedLayer(const std::string& path, const VantrelCommon::Weights& weights);

}  // namespace VantrelLLM
