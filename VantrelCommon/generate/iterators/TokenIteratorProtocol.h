#pragma once

// The common interface of the token iterators (plain, speculative, multi-token prediction):
// next() gives one token id at a time until the iterator's limit. An iterator is used by one
// thread at a time.

#include <cstdint>
#include <optional>
#include <string>

#include "VantrelCommon/generate/iterators/SpeculativeDecodingTelemetry.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

class TokenIteratorProtocol {
 public:
  virtual ~TokenIteratorProtocol() = default;

  // The next token id, or absent once the iterator has ended.
  virtual std::optional<std::int64_t> next() = 0;
  // The token limit; absent means none.
  virtual std::optional<int> maxTokens() const = 0;
  // Tokens returned so far.
  virtual int tokenCount() const = 0;
  // Seconds spent prefilling the prompt at construction.
  virtual double promptPrefillTime() const = 0;
  // The model state after the last step.
  virtual std::optional<LMOutput::State> state() const { return std::nullopt; }
  virtual std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const {
    return std::nullopt;
  }
  // The caller dropped the last returned token.
  virtual void discardGeneratedToken() {}
};

// Iterators that must clean up when generation ends (the speculative ones trim cache positions
// that were never handed out); called once by the generation task.
class GenerationFinalizingTokenIterator : public TokenIteratorProtocol {
 public:
  virtual void finalizeGeneration() = 0;
};

// Draft statistics of the multi-token-prediction iterator, for the completion information.
class MTPStatsCollecting {
 public:
  virtual ~MTPStatsCollecting() = default;
  virtual int proposedCount() const = 0;
  virtual int acceptedCount() const = 0;
  virtual std::optional<std::string> passthroughReason() const = 0;
};

}  // namespace VantrelCommon
