#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service {

// Who may talk to the service: the client application signed by the service's own team.
struct OrletLLMCodeSigning {
  // The client application's signing identifier.
  static const std::string_view appIdentifier;
  // The service's own identifier: appIdentifier followed by ".LLM" (OrletLLMWire::serviceName).
  static const std::string_view helperIdentifier;

  // The team in this process's own identity record, read once (thread-safe); none when the
  // executable has no record or a record without team.
  static const std::optional<std::string>& ownTeam();

  // identifier "I" and anchor apple generic and certificate leaf[subject.OU] = "T", with I
  // the identifier and T ownTeam. None without a team, and none when the identifier or the
  // team holds characters that could change the requirement's meaning (they are inserted
  // without escaping).
  static std::optional<std::string> requirement(std::string_view identifier);
  // The same with an explicit team (the part that does not read the process's identity).
  static std::optional<std::string> requirement(std::string_view identifier,
                                                const std::optional<std::string>& team);
};

}  // namespace service
