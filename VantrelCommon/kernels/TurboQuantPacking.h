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

// Looks every index of one vector up in a table: out[d] = table[index d].
inline void decodeTurboVector(const uint32_t* words, int dim, int bits, const float* table,
                              float* out) {
  if (bits == 4 || bits == 2 || bits == 8 || bits == 1) {
    // Indices never cross a word: walk whole words.
    const int perWord = 32 / bits;
    const uint32_t mask = (1u << bits) - 1u;
    for (int w = 0, d = 0; d < dim; ++w) {
      uint32_t word = words[w];
      for (int j = 0; j < perWord && d < dim; ++j, ++d) {
        out[d] = table[word & mask];
        word >>= bits;
      }
    }
    return;
  }
  for (int d = 0; d < dim; ++d) out[d] = table[unpackTurboIndex(words, d, bits)];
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
