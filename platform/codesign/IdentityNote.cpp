/*
 * Length and character checks for identifiers and teams; neither alphabet contains a quote, space
 * or NUL, the characters that delimit them in requirement texts and notes.
 */
#include "codesign/IdentityNote.h"

namespace codesign {

bool isValidIdentifier(std::string_view identifier) noexcept {
  if (identifier.empty() || identifier.size() > 255) return false;
  // Explicit ASCII ranges keep the result independent of the locale.
  for (char c : identifier) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isValidTeam(std::string_view team) noexcept {
  if (team.empty() || team.size() > 32) return false;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace codesign
