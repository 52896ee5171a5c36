#pragma once

// Logit processors: they see the prompt once, rewrite the logits of every position before the
// sampler draws, and are told each drawn token. Speculative decoding runs copies of a processor
// through draft and verification positions, so a copy must never share state with its original.
// Every operation only builds array expressions; nothing is evaluated here.

#include <mlx/array.h>

#include <memory>
#include <vector>

namespace VantrelCommon {

class LogitProcessor {
 public:
  virtual ~LogitProcessor() = default;

  // The prompt's token ids, once, before the first position is processed.
  virtual void prompt(const mlx::core::array& prompt) = 0;
  // Logits [B, V] of the last position in, rewritten logits of the same shape out.
  virtual mlx::core::array process(const mlx::core::array& logits) = 0;
  // The token ids drawn for the position.
  virtual void didSample(const mlx::core::array& token) = 0;
  // An independent processor of the same type. There is no default: a processor whose state
  // lives behind references must say how to copy it; a plain value derives from
  // ValueLogitProcessor.
  virtual std::unique_ptr<LogitProcessor> copy() const = 0;
};

// copy() of a processor that is a plain value: its copy constructor.
template <class Derived>
class ValueLogitProcessor : public LogitProcessor {
 public:
  std::unique_ptr<LogitProcessor> copy() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }
};

// Runs several processors in order: each sees the previous one's output.
class ChainedLogitProcessor final : public LogitProcessor {
 public:
  explicit ChainedLogitProcessor(std::vector<std::unique_ptr<LogitProcessor>> processors)
      : processors(std::move(processors)) {}

  void prompt(const mlx::core::array& prompt) override;
  mlx::core::array process(const mlx::core::array& logits) override;
  void didSample(const mlx::core::array& token) override;
  std::unique_ptr<LogitProcessor> copy() const override;

  std::vector<std::unique_ptr<LogitProcessor>> processors;
};

}  // namespace VantrelCommon
