// Code signing stand-in: each executable carries an identity record (signing identifier
// and team) written at build time as an ELF note; the peer check reads it from the
// executable a connecting process runs. Not for: cryptographic signatures (there are none).
#pragma once

#include <cstdint>
#include <string_view>

namespace codesign {

// The note's owner name, type and section. The descriptor holds the identifier and the
// team, each followed by a NUL byte; an empty team means "signed without a team".
inline constexpr std::string_view kIdentityNoteName = "Orlet";
inline constexpr std::uint32_t kIdentityNoteType = 0x4f4c4931;  // "OLI1"
inline constexpr std::string_view kIdentityNoteSection = ".note.orlet.identity";

// Identifiers: reverse-domain names of ASCII letters, digits, '.' and '-' (1 to 255 bytes).
bool isValidIdentifier(std::string_view identifier) noexcept;
// Teams: ASCII upper-case letters and digits (1 to 32 bytes).
bool isValidTeam(std::string_view team) noexcept;

}  // namespace codesign
