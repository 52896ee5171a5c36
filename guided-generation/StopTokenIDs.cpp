/*
 * Merges the three sources into one set, so an id named by several of them appears once, and an
 * extra token without an id is skipped without an error.
 */
#include "guided-generation/StopTokenIDs.h"

namespace GuidedGeneration {

std::set<std::int64_t> stopTokenIDs(const std::set<std::int64_t>& eosTokenIds,
                                    const std::set<std::string>& extraEOSTokens,
                                    const VantrelCommon::Tokenizer& tokenizer) {
  std::set<std::int64_t> ids = eosTokenIds;
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  for (const std::string& token : extraEOSTokens) {
    if (auto id = tokenizer.convertTokenToId(token)) ids.insert(*id);
  }
  return ids;
}

}  // namespace GuidedGeneration
