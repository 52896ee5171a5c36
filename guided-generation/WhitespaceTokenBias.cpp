/*
 * Turns a vocabulary into a dense row of biases and the set of token ids they fall on. The
 * overload that takes a tokenizer probes it and passes the result to the other, which decodes each
 * present entry with tokenBytes and marks those made of whitespace bytes alone. A position in the
 * row is the token id, so an id without an entry keeps its place with a bias of 0.
 */
#include "guided-generation/WhitespaceTokenBias.h"

#include <mlx/ops.h>

#include <vector>

#include "guided-generation/VocabularyProbe.h"
#include "tokenizers/ByteLevel.h"
#include "unicode/Unicode.h"

namespace GuidedGeneration {
namespace {

bool isWhitespaceByte(char byte) {
  return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' ';
}

}  // namespace

std::string WhitespaceTokenBias::tokenBytes(std::string_view token) {
  if (auto byte = byteFallbackByte(token)) return std::string(1, static_cast<char>(*byte));
  std::string bytes;
  for (char32_t scalar : unicode::scalars(token)) {
    if (scalar == U'\u2581') scalar = U' ';
    if (auto byte = tokenizers::bytelevel::byteOf(scalar)) {
      bytes.push_back(static_cast<char>(*byte));
    } else {
      unicode::appendScalar(bytes, scalar);
    }
  }
  return bytes;
}

WhitespaceTokenBias::Result WhitespaceTokenBias::compute(
    const VantrelCommon::Tokenizer& tokenizer) {
  return compute(probeVocabulary(tokenizer));
}

WhitespaceTokenBias::Result WhitespaceTokenBias::compute(const ProbedVocabulary& tokens) {
  std::vector<float> bias(tokens.size(), 0.0f);
  std::unordered_set<std::int64_t> ids;
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    if (!tokens[id]) continue;
    const std::string bytes = tokenBytes(*tokens[id]);
    // An entry without bytes would pass the loop below with `whitespace` still true, so it leaves
    // here unbiased.
    if (bytes.empty()) continue;
    bool whitespace = true;
    for (char byte : bytes) whitespace = whitespace && isWhitespaceByte(byte);
    if (!whitespace) continue;
    bias[id] = -200.0f;
    ids.insert(static_cast<std::int64_t>(id));
  }
  return {mlx::core::array(bias.begin(), {static_cast<int>(bias.size())}, mlx::core::float32),
          std::move(ids)};
}

}  // namespace GuidedGeneration
