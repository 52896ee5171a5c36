/*
 * Builds the code signing requirement for an identifier from the team this process is signed with;
 * without a team there is no requirement.
 */
#include "service/OrletLLMCodeSigning.h"

#include "codesign/Code.h"
#include "codesign/Requirement.h"

#ifndef ORLET_APP_IDENTIFIER
#error "ORLET_APP_IDENTIFIER must name the client application's signing identifier"
#endif

namespace service {

const std::string_view OrletLLMCodeSigning::appIdentifier = ORLET_APP_IDENTIFIER;
// Joined from two adjacent literals, so the macro must expand to a string literal and not to an
// expression.
const std::string_view OrletLLMCodeSigning::helperIdentifier = ORLET_APP_IDENTIFIER ".LLM";

const std::optional<std::string>& OrletLLMCodeSigning::ownTeam() {
  // An empty result at one step ends the lookup without a team. That outcome is kept too, as the
  // static is initialised once per process.
  static const std::optional<std::string> team = []() -> std::optional<std::string> {
    const auto code = codesign::copySelf();
    if (!code) return std::nullopt;
    const auto staticCode = codesign::copyStaticCode(*code);
    if (!staticCode) return std::nullopt;
    const auto information = codesign::copySigningInformation(*staticCode);
    if (!information) return std::nullopt;
    return information->teamIdentifier;
  }();
  return team;
}

std::optional<std::string> OrletLLMCodeSigning::requirement(std::string_view identifier) {
  return requirement(identifier, ownTeam());
}

std::optional<std::string> OrletLLMCodeSigning::requirement(
    std::string_view identifier, const std::optional<std::string>& team) {
  if (!team) return std::nullopt;
  return codesign::Requirement::text(identifier, *team);
}

}  // namespace service
