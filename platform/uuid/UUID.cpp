/*
 * Creates, parses, prints and hashes 16-byte identifiers. Both random and parse fill a local byte
 * array and build the UUID once all 16 bytes are set, so callers do not see a partial value. The
 * text that uuidString writes is in the form that parse accepts, which lets a value survive the
 * round trip.
 */
#include "uuid/UUID.h"

#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace uuid {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDashPosition(std::size_t i) noexcept {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

UUID UUID::random() {
  Bytes bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may deliver fewer bytes than asked for, so each pass requests the rest after those
    // already filled. An interruption by a signal is retried, and other errors end the process.
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Fatal error: getrandom failed (errno %d)\n", errno);
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, so 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) noexcept {
  // The fixed length also bounds the reads below: the last digit pair starts at 34, so i + 1
  // reaches at most 35.
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0 || isDashPosition(i + 1)) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before these bytes land at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes_[i] >> 4];
    text += kDigits[bytes_[i] & 0x0F];
  }
  return text;
}

bool UUID::isNil() const noexcept {
  for (auto byte : bytes_) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace uuid

std::size_t std::hash<uuid::UUID>::operator()(const uuid::UUID& id) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t hash = 14695981039346656037ull;
  for (auto byte : id.bytes()) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return static_cast<std::size_t>(hash);
}
