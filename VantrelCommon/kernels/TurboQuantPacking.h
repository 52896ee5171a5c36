#pragma once

// The bit-packed index layout of the turbo-quant codes: a vector of dim indices of b bits takes
// (dim * b + 31) / 32 words; index d sits at bit offset d * b, lowest bits first, its high bits
// spilling into the next word when it crosses a word boundary; unused high bits are zero.

#include <cstdint>

namespace VantrelCommon {

constexpr int turboPackedWidth(int dim, int bits) {
  return (dim * bits + 31) / 32;
}

inline uint32_t unpackTurboIndex(const uint32_t* words, int d, int bits) {
  const int offset = d * bits;
  const int w = offset >> 5;
  const int s = offset & 31;
  uint32_t v = words[w] >> s;
  if (s + bits > 32) v |= words[w + 1] << (32 - s);
  return v & ((1u << bits) - 1u);
}

// Looks every index of one vector up in a table: out[d] = table[index d]. The words are read
// in order through a 64-bit window, so indices that cross a word boundary cost no branch of
// their own.
inline void decodeTurboVector(const uint32_t* words, int dim, int bits, const float* table,
                              float* out) {
  const uint64_t mask = (uint64_t{1} << bits) - 1u;
  uint64_t window = 0;
  int held = 0;
  int w = 0;
  for (int d = 0; d < dim; ++d) {
    if (held < bits) {
      window |= static_cast<uint64_t>(words[w++]) << held;
      held += 32;
    }
    out[d] = table[window & mask];
    window >>= bits;
    held -= bits;
  }
}

// ORs index value of coordinate d into cleared words.
inline void packTurboIndex(uint32_t* words, int d, int bits, uint32_t value) {
  const int offset = d * bits;
  const int w = offset >> 5;
  const int s = offset & 31;
  words[w] |= value << s;
  if (s + bits > 32) words[w + 1] |= value >> (32 - s);
}

// The bin of a value: the number of boundaries it exceeds (a value on a boundary takes the
// lower bin).
inline uint32_t turboBin(float value, const float* boundaries, int count) {
  uint32_t index = 0;
  for (int k = 0; k < count; ++k) index += value > boundaries[k] ? 1u : 0u;
  return index;
}

}  // namespace VantrelCommon
