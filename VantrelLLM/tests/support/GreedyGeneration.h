#pragma once

// The check that a tiny folder's model generates greedily what its full forward picks.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "support/TinyDecoders.h"

namespace llmtest {

// The folder's model, loaded through the registry, generates greedily after its golden prompt
// (prefill in chunks of 4, six tokens) what the full forward picks token by token.
inline void expectFolderGeneratesGreedily(const std::string& folder) {
  SCOPED_TRACE(folder);
  auto model = loadTinyModel(folder);
  const auto prompt = tinyGolden(folder).tokens;
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 6;
  parameters.prefill.stepSize = 4;
  TokenIterator iterator(prompt, model, std::nullopt, parameters);
  std::vector<std::int64_t> generated;
  while (auto token = iterator.next()) generated.push_back(*token);
  std::vector<std::int64_t> expected;
  auto tokens = prompt;
  for (int i = 0; i < 6; ++i) {
    auto logits = (*model)(mx::expand_dims(tokens, 0), std::nullopt);
    auto last = mx::slice(logits, {0, tokens.shape(0) - 1, 0}, {1, tokens.shape(0), 64});
    const auto next = mx::argmax(mx::flatten(last)).item<std::uint32_t>();
    expected.push_back(next);
    tokens = mx::concatenate({tokens, mx::array({static_cast<int>(next)}, mx::int32)});
  }
  EXPECT_EQ(generated, expected);
}

}  // namespace llmtest
