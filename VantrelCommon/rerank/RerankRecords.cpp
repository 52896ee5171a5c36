/*
 * Looks up the bounds a score kind allows and maps raw model values through the logistic function.
 */
#include "VantrelCommon/rerank/RerankRecords.h"

#include <cmath>

namespace VantrelCommon {

std::optional<RerankScoreRange> validRange(RerankScoreKind kind) {
  switch (kind) {
    case RerankScoreKind::normalizedRelevance:
      return RerankScoreRange{0.0, 1.0};
    case RerankScoreKind::cosineSimilarity:
      return RerankScoreRange{-1.0, 1.0};
    case RerankScoreKind::logit:
      return std::nullopt;
  }
  return std::nullopt;
}

double apply(RerankerScoreTransform transform, double value) {
  if (transform == RerankerScoreTransform::identity) return value;
  // Each branch hands exp a non-positive argument: 1000 gives 1 here, -1000 gives 0 below.
  if (value >= 0) return 1.0 / (std::exp(-value) + 1.0);
  const double e = std::exp(value);
  return e / (e + 1.0);
}

}  // namespace VantrelCommon
