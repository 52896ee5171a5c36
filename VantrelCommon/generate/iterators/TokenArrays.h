#pragma once

// What the token iterators share for reading token arrays: the one-sequence check of a prompt,
// token ids read out of an evaluated array, and the logits of one position.

#include <mlx/array.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace VantrelCommon {

// Throws std::invalid_argument unless tokens are [L] or [1, L]; `iterator` names the caller in
// the message.
void requireOneSequence(const mlx::core::array& tokens, std::string_view iterator);

// The id of a one-element token array of any integer type (evaluates it). Another element count
// is a broken invariant of the caller.
std::int64_t singleTokenValue(const mlx::core::array& token, std::string_view caller);

// Every element of a token array as ids, in row-major order (evaluates it).
std::vector<std::int64_t> tokenValues(const mlx::core::array& tokens);

// Logits [B, T, V] of position p (0 <= p < T) as [B, V].
mlx::core::array positionLogits(const mlx::core::array& logits, int p);

}  // namespace VantrelCommon
