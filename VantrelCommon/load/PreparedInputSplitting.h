#pragma once

#include <optional>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

// A model that can cut a prepared input with media at a token position.
class PreparedInputSplitting {
 public:
  virtual ~PreparedInputSplitting() = default;
  // The prepared input of the part from position on, or none when it cannot split there.
  virtual std::optional<LMInput> splitPreparedInput(const LMInput& input, int position) const = 0;
};

}  // namespace VantrelCommon
