#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "VantrelCommon/cache/KVCacheConfiguration.h"
#include "VantrelCommon/generate/PrefillParameters.h"
#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "guided-generation/GrammarConstraint.h"

namespace GuidedGeneration {

// Greedy decoding of one guided request under a grammar constraint: the prompt is prefilled
// through the model's own preparation and the KV-cache plan, then every step masks the logits
// with the grammar's next-token mask, adds the closing bias once the budget runs short and the
// hard closing penalty in its last tail (both kept, in a schema's answer, to the tokens that
// close from where the document stands), and the whitespace penalty once the model has padded
// with three whitespace tokens in a row; forced text is fast-forwarded. Runs on the calling
// thread and logs under its own subsystem with the category "GuidedGenerationLoop".
struct GuidedGenerationLoop {
  // What the run reads of the loaded model.
  struct Model {
    std::shared_ptr<VantrelCommon::LanguageModel> model;
    std::shared_ptr<const VantrelCommon::Tokenizer> tokenizer;
    // The configuration's end-of-sequence ids and extra end tokens.
    std::set<std::int64_t> eosTokenIds;
    std::set<std::string> extraEOSTokens;
  };

  struct Options {
    // Sampled and forced tokens both count.
    std::int64_t maxTokens = 0;
    // The grammar tokenizer's; ids from it up are never picked.
    std::int64_t vocabSize = 0;
    std::optional<VantrelCommon::KVCacheConfiguration> kvCache;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    std::int64_t completionReserve = 0;
    // 0 or less: no hard phase.
    std::int64_t hardReserve = 0;
    // [V] float32 each (ClosingTokenBias, WhitespaceTokenBias); without the closing bias there is
    // no closing phase, without the whitespace bias no whitespace penalty.
    std::optional<mlx::core::array> closingBias;
    std::optional<mlx::core::array> whitespaceBias;
    std::unordered_set<std::int64_t> whitespaceTokenIDs;
    // Writes a line per step and the stop reasons.
    bool diagnosticLog = false;
    // Its cancellation is the run's: tested before every prefill chunk and every step.
    VantrelCommon::PrefillParameters prefill;
  };

  // Receives every new piece of text; false stops the run.
  using Emit = std::function<bool(const std::string& piece)>;

  // The number of tokens generated (sampled and forced). Throws GuidedGenerationError when the
  // budget runs out before the grammar ends or the model ends where the grammar cannot,
  // runtime::CancellationError, GrammarError, and what the cache plan, cache creation, prefill
  // and model calls throw.
  static std::int64_t run(const VantrelCommon::LMInput& input, const Model& model,
                          GrammarConstraint& constraint, const Options& options, const Emit& emit);
};

}  // namespace GuidedGeneration
