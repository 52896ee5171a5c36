/*
 * Keeps recent token ids in a fixed-length array that wraps around. loadPrompt sets the contents,
 * count and writeIndex together, append then advances them one token at a time, and window hands
 * out the part that holds tokens. While count is below capacity the valid entries are the front of
 * buffer, so a plain slice is enough.
 */
#include "VantrelCommon/generate/sampling/TokenRing.h"

#include <mlx/ops.h>

#include <algorithm>
#include <string>

#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

int checkedCapacity(int capacity) {
  if (capacity < 1)
    runtime::fatal("TokenRing capacity must be at least 1, got " + std::to_string(capacity));
  return capacity;
}

}  // namespace

TokenRing::TokenRing(int capacity)
    : buffer(mx::zeros({checkedCapacity(capacity)}, mx::int32)),
      capacity(capacity),
      positions(mx::arange(capacity, mx::int32)) {}

void TokenRing::loadPrompt(const mx::array& prompt) {
  const mx::array tokens = mx::flatten(mx::astype(prompt, mx::int32));
  const int n = static_cast<int>(tokens.size());
  if (n > capacity) {
    // With capacity 4, a prompt of six tokens keeps the last four, oldest at index 0, which the
    // next append overwrites.
    buffer = mx::slice(tokens, {n - capacity}, {n});
    count = capacity;
    writeIndex = 0;
    return;
  }
  buffer = n < capacity ? mx::concatenate({tokens, mx::zeros({capacity - n}, mx::int32)}) : tokens;
  count = n;
  writeIndex = n % capacity;
}

void TokenRing::append(const mx::array& token) {
  const mx::array mask = mx::equal(positions, mx::array(writeIndex, mx::int32));
  buffer = mx::where(mask, mx::flatten(mx::astype(token, mx::int32)), buffer);
  writeIndex = (writeIndex + 1) % capacity;
  count = std::min(capacity, count + 1);
}

std::optional<mx::array> TokenRing::window() const {
  if (count <= 0) return std::nullopt;
  if (count < capacity) return mx::slice(buffer, {0}, {count});
  return buffer;
}

}  // namespace VantrelCommon
