// UUID: random (version 4) identifiers, their canonical text form in upper case, and
// parsing of that form in either case.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace uuid {

class UUID {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all zero).
  constexpr UUID() = default;
  explicit constexpr UUID(const Bytes& bytes) : bytes_(bytes) {}

  // A new random version-4 UUID from the operating system's CSPRNG.
  static UUID random();
  // Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in hex digits of either case; nothing
  // else (no braces, no missing dashes, no surrounding space).
  static std::optional<UUID> parse(std::string_view text) noexcept;

  // The canonical form in upper case.
  std::string uuidString() const;
  const Bytes& bytes() const noexcept { return bytes_; }
  bool isNil() const noexcept;

  friend constexpr bool operator==(const UUID&, const UUID&) = default;
  friend constexpr std::strong_ordering operator<=>(const UUID&, const UUID&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace uuid

template <>
struct std::hash<uuid::UUID> {
  std::size_t operator()(const uuid::UUID& id) const noexcept;
};
