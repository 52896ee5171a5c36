#pragma once

// The token ids that end a generation: the model configuration's end-token ids, the tokenizer's
// end-of-sequence id, and the ids of the configuration's extra end-token texts that the
// tokenizer knows (unknown texts are skipped). The unknown-token id is not part of the set:
// the token loops test it separately, token by token.

#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/ModelConfiguration.h"

namespace VantrelCommon {

// eosTokenIds: any range of integers; extraEOSTokens: any range of texts.
template <class Ids, class Texts>
std::unordered_set<std::int64_t> endTokenIDs(const Ids& eosTokenIds, const Texts& extraEOSTokens,
                                             const Tokenizer& tokenizer) {
  std::unordered_set<std::int64_t> ids;
  for (const auto& id : eosTokenIds) ids.insert(static_cast<std::int64_t>(id));
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  for (const auto& text : extraEOSTokens) {
    if (auto id = tokenizer.convertTokenToId(std::string_view(text))) ids.insert(*id);
  }
  return ids;
}

inline std::unordered_set<std::int64_t> endTokenIDs(const ModelConfiguration& configuration,
                                                    const Tokenizer& tokenizer) {
  return endTokenIDs(configuration.eosTokenIds, configuration.extraEOSTokens, tokenizer);
}

}  // namespace VantrelCommon
