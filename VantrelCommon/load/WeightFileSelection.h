#pragma once

namespace VantrelCommon {

// Which .safetensors files of a model directory hold the model's weights.
enum class WeightFileSelection {
  // The weight index decides when it is usable, otherwise the file-name prefixes.
  automatic,
  // Every .safetensors file in the directory.
  allFilesPresent,
};

}  // namespace VantrelCommon
