#pragma once

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

struct UserInput;

// The last step before the model: user input to model input. Implementations are immutable and
// may be called from any thread.
class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  virtual LMInput prepare(UserInput input) const = 0;
};

}  // namespace VantrelCommon
