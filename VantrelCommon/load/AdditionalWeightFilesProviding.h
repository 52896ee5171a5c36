#pragma once

#include <string>
#include <vector>

namespace VantrelCommon {

// A model that needs weight files besides the selected ones.
class AdditionalWeightFilesProviding {
 public:
  virtual ~AdditionalWeightFilesProviding() = default;
  // File names relative to the model directory.
  virtual std::vector<std::string> additionalWeightFiles() const = 0;
};

}  // namespace VantrelCommon
