/*
 * Checks the shape of a prompt, reads token ids out of arrays and picks the logits of one
 * position. Reading ids forces evaluation and waits for the result, while positionLogits only
 * extends the lazy graph.
 */
#include "VantrelCommon/generate/iterators/TokenArrays.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <stdexcept>
#include <string>

#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

void requireOneSequence(const mx::array& tokens, std::string_view iterator) {
  if (tokens.ndim() > 2) {
    throw std::invalid_argument(std::string(iterator) + " takes a prompt of one or two axes, not " +
                                std::to_string(tokens.ndim()));
  }
  if (tokens.ndim() == 2 && tokens.shape(0) != 1) {
    throw std::invalid_argument(std::string(iterator) + " generates one sequence, not " +
                                std::to_string(tokens.shape(0)));
  }
}

std::int64_t singleTokenValue(const mx::array& token, std::string_view caller) {
  if (token.size() != 1) {
    runtime::fatal(std::string(caller) + ": a step produced " + std::to_string(token.size()) +
                   " tokens, expected one");
  }
  mx::eval(token);
  // Common id types are read directly; other types go through a cast, which needs a further
  // evaluation inside item().
  switch (token.dtype()) {
    case mx::uint32:
      return token.item<std::uint32_t>();
    case mx::int32:
      return token.item<std::int32_t>();
    case mx::int64:
      return token.item<std::int64_t>();
    case mx::uint64:
      return static_cast<std::int64_t>(token.item<std::uint64_t>());
    default:
      return mx::astype(token, mx::int64).item<std::int64_t>();
  }
}

std::vector<std::int64_t> tokenValues(const mx::array& tokens) {
  // The pointer read below needs elements packed in row-major order, which a sliced or transposed
  // input may not have, hence the contiguous copy.
  mx::array flat = mx::contiguous(mx::flatten(mx::astype(tokens, mx::int64)));
  mx::eval(flat);
  const std::int64_t* data = flat.data<std::int64_t>();
  return {data, data + flat.size()};
}

mx::array positionLogits(const mx::array& logits, int p) {
  // With a single position p is not used and the axis is just dropped.
  return logits.shape(1) == 1 ? mx::squeeze(logits, 1) : mx::take(logits, p, 1);
}

}  // namespace VantrelCommon
