#pragma once

// The interface every text architecture implements: a language model that accepts LoRA
// adapters and names its message generator. It supplies the chunked prompt prefill and the
// default message generator, so an architecture writes only its forward pass, its weight
// sanitizer and its LoRA layers.

#include <functional>
#include <memory>
#include <optional>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelCommon/model/LoRAModel.h"

namespace VantrelLLM {

using namespace VantrelCommon;

class LLMModel : public LanguageModel, public LoRAModel {
 public:
  using LanguageModel::prepare;

  // Feeds all but the remainder of the prompt into the caches in chunks along the last axis of
  // the tokens ([L] or [B, L]); the logits of the chunks are dropped. A prompt no longer than
  // the step is returned unchanged without running anything. Throws only the cancellation error
  // of the prefill parameters (checked before each chunk and between the layers of one).
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;

  // DefaultMessageGenerator; the tokenizer is not consulted.
  virtual std::shared_ptr<const MessageGenerator> messageGenerator(
      const Tokenizer& tokenizer) const;

 protected:
  // Runs each chunk of the prefill parameters' walk (keeping reserving positions, chunks of at
  // most maximumStepSize) through run, evaluates its caches layer by layer (the parameters'
  // cancellation honoured between layers), and returns the positions left.
  PrepareResult prefillInChunks(const LMInput::Text& text, const KVCacheList& cache,
                                const PrefillParameters& prefill, int reserving,
                                std::optional<int> maximumStepSize,
                                const std::function<void(const LMInput::Text& chunk)>& run);
};

// The positions [begin, end) of the text along the last axis, mask included; a one-dimensional
// text becomes a [1, end - begin] batch.
LMInput::Text promptChunk(const LMInput::Text& text, int begin, int end);
// The positions from begin to the end along the last axis, in the text's own rank.
LMInput::Text promptRemainder(const LMInput::Text& text, int begin);

}  // namespace VantrelLLM
