/*
 * Maps bytes to printable characters and back through one set of tables, built on first use and
 * constant afterwards. Encoding reads the byte-to-UTF-8 side and byteOf the reverse side.
 */
#include "tokenizers/ByteLevel.h"

#include <array>

#include "tokenizers/Text.h"
#include "unicode/Unicode.h"

namespace tokenizers::bytelevel {
namespace {

struct Tables {
  std::array<char32_t, 256> charOf{};
  std::array<std::string, 256> utf8Of;
  std::array<int, 324> byteOfChar{};  // every table character is below U+0144

  Tables() {
    byteOfChar.fill(-1);
    char32_t extra = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      // Bytes outside the printable ranges take characters from U+0100 up, in byte order: byte 0
      // becomes U+0100 and the space, byte 32, U+0120.
      charOf[b] = printable ? static_cast<char32_t>(b) : extra++;
      unicode::appendScalar(utf8Of[b], charOf[b]);
      byteOfChar[charOf[b]] = b;
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

}  // namespace

std::string encode(std::string_view bytes) {
  const Tables& t = tables();
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) out.append(t.utf8Of[static_cast<unsigned char>(b)]);
  return out;
}

std::optional<unsigned char> byteOf(char32_t c) {
  const Tables& t = tables();
  // Entries of -1 are characters no byte maps to, such as the plain space.
  if (c >= t.byteOfChar.size() || t.byteOfChar[c] < 0) return std::nullopt;
  return static_cast<unsigned char>(t.byteOfChar[c]);
}

}  // namespace tokenizers::bytelevel
