#pragma once

#include <optional>
#include <string>

namespace codesign {

// What an executable's identity record says about it.
struct SigningInformation {
  std::string identifier;
  // Absent when the record names no team.
  std::optional<std::string> teamIdentifier;

  friend bool operator==(const SigningInformation&, const SigningInformation&) = default;
};

// Reads the identity record of the ELF executable open on fd (read with pread, the offset
// is untouched). The file is treated as hostile: anything malformed, a missing record, or
// more than one record gives none.
std::optional<SigningInformation> readSigningInformation(int fd);

}  // namespace codesign
