#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codesign/SigningInformation.h"

namespace codesign {

// A peer requirement of the one form the service uses:
//   identifier "I" and anchor apple generic and certificate leaf[subject.OU] = "T"
// The anchor clause has no counterpart here (there are no certificates); a peer satisfies
// the requirement when its identity record names identifier I and team T.
struct Requirement {
  std::string identifier;
  std::string team;

  // The requirement text for a valid identifier and team; none for anything else.
  static std::optional<std::string> text(std::string_view identifier, std::string_view team);
  // Parses a text of exactly that form (valid identifier and team); none for anything else.
  static std::optional<Requirement> parse(std::string_view text);

  bool isSatisfiedBy(const SigningInformation& information) const;
};

}  // namespace codesign
