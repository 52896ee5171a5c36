/*
 * Turns bad checkpoint values into ParoQuantError, where the layers and the kernel would stop the
 * process. The geometry check comes first, because the pair check divides by the group size and
 * sizes its table with it; the type check stands alone.
 */
#include "VantrelLLM/paroquant/RotationChecks.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <sstream>
#include <vector>

#include "VantrelLLM/paroquant/ParoQuantError.h"
#include "VantrelLLM/paroquant/RotationGeometry.h"

namespace VantrelLLM {

namespace {

std::string typeName(mx::Dtype dtype) {
  std::ostringstream text;
  text << dtype;
  return text.str();
}

std::vector<std::int64_t> shapeOf(const mx::array& a) {
  return {a.shape().begin(), a.shape().end()};
}

}  // namespace

void checkRotationGeometry(const std::string& path, std::int64_t dims, std::int64_t groupSize,
                           std::int64_t krot) {
  auto error = rotationGeometryError(dims, groupSize, krot);
  // The 32-bit limits are looked at only after the geometry rules pass, so an input that breaks
  // both reports the geometry text.
  if (!error) error = rotationSizeError(dims, krot);
  if (error) throw ParoQuantError::unsupportedRotationGeometry(path, *error);
}

void checkRotationElementType(const std::string& name, mx::Dtype dtype) {
  if (dtype != mx::float16 && dtype != mx::bfloat16 && dtype != mx::float32)
    throw ParoQuantError::unsupportedTensorType(name, typeName(dtype),
                                                "float16, bfloat16 or float32");
}

void checkRotationPairs(const std::string& name, const mx::array& pairs, std::int64_t dims,
                        std::int64_t groupSize, std::int64_t krot) {
  if (pairs.ndim() != 2 || pairs.shape(0) != krot || pairs.shape(1) != dims)
    throw ParoQuantError::invalidTensorShape(name, {krot, dims}, shapeOf(pairs));
  // Checked before the cast below, which would turn a fractional index such as 1.5 into a
  // plausible 1.
  if (!mx::issubdtype(pairs.dtype(), mx::integer))
    throw ParoQuantError::unsupportedTensorType(name, typeName(pairs.dtype()), "an integer type");
  // One 64-bit type lets a single typed pointer read whatever integer type the checkpoint used;
  // the values must be evaluated before that pointer is taken.
  auto values = mx::flatten(mx::astype(pairs, mx::int64));
  mx::eval(values);
  const std::int64_t* v = values.data<std::int64_t>();
  // The round (k, g) in which each channel of the group was last seen, so no clearing between
  // rounds.
  std::vector<std::int64_t> seenIn(static_cast<std::size_t>(groupSize), -1);
  const std::int64_t groups = dims / groupSize;
  for (std::int64_t k = 0; k < krot; ++k) {
    for (std::int64_t g = 0; g < groups; ++g) {
      // A number unique to the round and group: with 3 groups, k = 1 and g = 2 give 5. The table
      // starts at -1, which no round has.
      const std::int64_t round = k * groups + g;
      const std::int64_t* entries = v + k * dims + g * groupSize;
      for (std::int64_t e = 0; e < groupSize; ++e) {
        const std::int64_t channel = entries[e];
        const std::string where = " in round " + std::to_string(k) + " of group " +
                                  std::to_string(g) + " (slot " + std::to_string(e / 2) + ")";
        // The range test must come before the lookup, since channel indexes seenIn directly.
        if (channel < 0 || channel >= groupSize)
          throw ParoQuantError::invalidRotationPairs(name, "channel " + std::to_string(channel) +
                                                               where + " is outside 0..." +
                                                               std::to_string(groupSize - 1));
        if (seenIn[channel] == round)
          throw ParoQuantError::invalidRotationPairs(
              name, "channel " + std::to_string(channel) + where + " is already paired");
        seenIn[channel] = round;
      }
    }
  }
}

}  // namespace VantrelLLM
