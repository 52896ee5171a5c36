#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "VantrelCommon/generate/Tokenizer.h"

namespace GuidedGeneration {

// The tokens that end a guided run and that the grammar accepts as its end: the configuration's
// end-of-sequence ids, the tokenizer's end token and every extra end token the tokenizer knows.
// May be empty; a grammar tokenizer refuses an empty set.
std::set<std::int64_t> stopTokenIDs(const std::set<std::int64_t>& eosTokenIds,
                                    const std::set<std::string>& extraEOSTokens,
                                    const VantrelCommon::Tokenizer& tokenizer);

}  // namespace GuidedGeneration
