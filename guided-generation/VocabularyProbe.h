#pragma once

// Reading a model's vocabulary through the engine's tokenizer protocol, which has no size of its
// own: every id up to a bound is asked for its token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace GuidedGeneration {

// The highest id asked for; vocabularies in practice stay far below it.
inline constexpr std::int64_t kMaxProbedTokenId = 500'000;

// The token text of every id, index = id, up to and including the highest id (at most
// kMaxProbedTokenId) that has a token; ids without a token inside that range are empty. Gaps in
// the ids neither end the vocabulary nor shift the ids after them.
using ProbedVocabulary = std::vector<std::optional<std::string>>;
ProbedVocabulary probeVocabulary(const VantrelCommon::Tokenizer& tokenizer);

// The byte that a byte-fallback token ("<0x" two hexadecimal digits ">") stands for.
std::optional<std::uint8_t> byteFallbackByte(std::string_view token);

}  // namespace GuidedGeneration
