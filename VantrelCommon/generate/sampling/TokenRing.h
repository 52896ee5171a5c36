#pragma once

// The most recent tokens of prompt and output in a fixed-size ring, as the penalties read them.
// Its arrays keep their shape for the whole generation and a token is written by
// compare-and-select against the constant positions, so no step resizes or scatters.

#include <mlx/array.h>

#include <optional>

namespace VantrelCommon {

struct TokenRing {
  // capacity >= 1 (a smaller one is a caller fault and stops the process).
  explicit TokenRing(int capacity);

  // Replaces the content with the last `capacity` tokens of the prompt (any shape).
  void loadPrompt(const mlx::core::array& prompt);
  // Writes one token id at writeIndex; once full, the oldest entry is overwritten.
  void append(const mlx::core::array& token);
  // The valid tokens [count] int32 (all of buffer once full, not in chronological order);
  // absent while the ring is empty.
  std::optional<mlx::core::array> window() const;

  mlx::core::array buffer;  // [capacity] int32; the first `count` entries are meaningful
  int count = 0;
  int writeIndex = 0;
  int capacity;
  mlx::core::array positions;  // [capacity] int32: 0, 1, ..., capacity - 1
};

}  // namespace VantrelCommon
