#pragma once

// How a chat session decodes speculatively: the draft model (loaded, or loaded by the first
// round that needs it), the draft tokens per round and an optional memory budget for the two
// models together. An immutable value.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "VantrelCommon/generate/memory/SpeculativeDecodingMemoryPolicy.h"

namespace VantrelCommon {

class ModelContainer;

class SpeculativeDecodingConfig {
 public:
  // Loads the draft model; may throw. Called on the turn's thread without any lock held.
  using DraftModelLoader = std::function<std::shared_ptr<ModelContainer>()>;

  struct DraftModelSource {
    struct Loaded {
      std::shared_ptr<ModelContainer> container;
    };
    struct Deferred {
      std::int64_t bytes;  // the estimated weight size, >= 0
      DraftModelLoader loader;
    };
    std::variant<Loaded, Deferred> value;
  };

  // The draft model already loaded.
  SpeculativeDecodingConfig(std::shared_ptr<ModelContainer> draftModel, int numDraftTokens,
                            std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy = {});
  // A draft model of an estimated size that the loader gives; a negative size counts as 0.
  SpeculativeDecodingConfig(std::int64_t draftModelBytes, int numDraftTokens,
                            std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy,
                            DraftModelLoader loadDraftModel);

  const DraftModelSource& draftModelSource() const { return draftModelSource_; }
  int numDraftTokens() const { return numDraftTokens_; }
  const std::optional<SpeculativeDecodingMemoryPolicy>& memoryPolicy() const {
    return memoryPolicy_;
  }
  // The container of a loaded source; null for a deferred one.
  std::shared_ptr<ModelContainer> draftModel() const;
  // The estimate of a deferred source; none for a loaded one.
  std::optional<std::int64_t> estimatedDraftModelBytes() const;
  // The loaded container, or a new call of the loader (its error passes through).
  std::shared_ptr<ModelContainer> loadDraftModel() const;

 private:
  DraftModelSource draftModelSource_;
  int numDraftTokens_;
  std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy_;
};

// The evaluation of the two models' bytes and the policy's additional bytes when that sum
// exceeds the policy's limit; none without a limit or within it. Negative model sizes count as
// 0, and a sum beyond the 64-bit range counts as over any limit.
std::optional<SpeculativeDecodingMemoryEvaluation> exceededSpeculativeBudget(
    const SpeculativeDecodingMemoryPolicy& policy, std::int64_t mainModelBytes,
    std::int64_t draftModelBytes);

}  // namespace VantrelCommon
