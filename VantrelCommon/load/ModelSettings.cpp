/*
 * Picks the stop strings in force and compares two settings records field by field, with message
 * generators matched by kind and not by identity.
 */
#include "VantrelCommon/load/ModelSettings.h"

#include <typeinfo>

namespace VantrelCommon {

std::set<std::string> ModelSettings::effectiveStopStrings() const {
  // A present but empty set still wins, so no extra token then acts as a stop string.
  return stopStrings ? *stopStrings : extraEOSTokens;
}

bool ModelSettings::operator==(const ModelSettings& other) const {
  auto sameGenerator = [&] {
    if (!messageGenerator || !other.messageGenerator) {
      return !messageGenerator && !other.messageGenerator;
    }
    const MessageGenerator& mine = *messageGenerator;
    const MessageGenerator& theirs = *other.messageGenerator;
    // Two separate generators of one class count as equal, even if their contents differ.
    return typeid(mine) == typeid(theirs);
  };
  return defaultPrompt == other.defaultPrompt && extraEOSTokens == other.extraEOSTokens &&
         stopStrings == other.stopStrings && eosTokenIds == other.eosTokenIds &&
         toolCallFormat == other.toolCallFormat && reasoningConfig == other.reasoningConfig &&
         weightFileSelection == other.weightFileSelection && sameGenerator();
}

}  // namespace VantrelCommon
