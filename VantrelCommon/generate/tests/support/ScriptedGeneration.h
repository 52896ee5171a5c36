#pragma once

// A deterministic generation for the loop tests: a fake model that writes a fixed list of tokens
// after any prompt of a known length (then repeats the last one), over the byte-and-piece
// tokenizer, with a context that holds both.

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "VantrelCommon/generate/tests/support/FakeLanguageModel.h"
#include "VantrelCommon/generate/tests/support/PieceTokenizer.h"
#include "VantrelCommon/load/ModelContext.h"
#include "VantrelCommon/load/UserInputProcessors.h"

namespace test_support {

// The prompt the scripted model expects: `length` tokens of "a".
inline VantrelCommon::LMInput scriptedPrompt(int length = 3) {
  return VantrelCommon::LMInput(mlx::core::full({length}, 'a', mlx::core::int32));
}

// After a prompt of promptLength tokens the model writes script[0], script[1], ...
inline std::shared_ptr<FakeLanguageModel> scriptedModel(std::vector<std::int64_t> script,
                                                        int vocabulary, int promptLength = 3) {
  return std::make_shared<FakeLanguageModel>(FakeLanguageModel::Options{
      .vocabulary = vocabulary,
      .multiplier = 0,
      .incrementAt = [script = std::move(script), promptLength](int p) {
        const int k = std::clamp(p - (promptLength - 1), 0, static_cast<int>(script.size()) - 1);
        return static_cast<int>(script[static_cast<std::size_t>(k)]);
      }});
}

// The ids of a text for the tokenizer, as the scripted model should write them.
inline std::vector<std::int64_t> idsOf(const PieceTokenizer& tokenizer, std::string_view text) {
  return tokenizer.encode(text, false);
}

inline VantrelCommon::ModelContext scriptedContext(
    std::shared_ptr<VantrelCommon::LanguageModel> model,
    std::shared_ptr<const PieceTokenizer> tokenizer,
    VantrelCommon::ModelConfiguration configuration =
        VantrelCommon::ModelConfiguration::fromDirectory("/models/scripted")) {
  return VantrelCommon::ModelContext(std::move(configuration), std::move(model),
                                     std::make_shared<VantrelCommon::StandInUserInputProcessor>(),
                                     std::move(tokenizer));
}

}  // namespace test_support
