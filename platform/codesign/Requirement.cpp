/*
 * Builds and parses requirement texts from the same three fixed pieces, so the two directions
 * agree, and compares a parsed requirement with an identity record.
 */
#include "codesign/Requirement.h"

#include "codesign/IdentityNote.h"

namespace codesign {
namespace {

constexpr std::string_view kPrefix = "identifier \"";
constexpr std::string_view kMiddle =
    "\" and anchor apple generic and certificate leaf[subject.OU] = \"";
constexpr std::string_view kSuffix = "\"";

}  // namespace

std::optional<std::string> Requirement::text(std::string_view identifier, std::string_view team) {
  if (!isValidIdentifier(identifier) || !isValidTeam(team)) return std::nullopt;
  std::string out;
  out.append(kPrefix).append(identifier).append(kMiddle).append(team).append(kSuffix);
  return out;
}

std::optional<Requirement> Requirement::parse(std::string_view text) {
  // A text equal to kPrefix passes both tests with its one quote; the length then wraps, substr
  // clamps to an empty body, and the search for kMiddle fails.
  if (!text.starts_with(kPrefix) || !text.ends_with(kSuffix)) return std::nullopt;
  const auto body = text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  const auto middle = body.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  const auto identifier = body.substr(0, middle);
  const auto team = body.substr(middle + kMiddle.size());
  // Extra clauses end up inside the identifier or team, where their quotes and spaces make them
  // invalid.
  if (!isValidIdentifier(identifier) || !isValidTeam(team)) return std::nullopt;
  return Requirement{std::string(identifier), std::string(team)};
}

bool Requirement::isSatisfiedBy(const SigningInformation& information) const {
  // A record without a team never matches.
  return information.identifier == identifier && information.teamIdentifier &&
         *information.teamIdentifier == team;
}

}  // namespace codesign
