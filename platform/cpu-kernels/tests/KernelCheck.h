#pragma once

// Test helpers of the kernel tests: every instruction set this machine runs, and element-wise
// comparison with a tolerance that names the first failing index.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "test-support/ArrayValues.h"

namespace cpu_kernels::testing {

namespace mx = mlx::core;

// Runs body once per usable instruction set with that set active, then restores the best.
template <class Body>
void forEachIsa(Body&& body) {
  for (Isa isa : usableIsas()) {
    SCOPED_TRACE(isaName(isa));
    setActiveIsa(isa);
    body(isa);
  }
  setActiveIsa(detectedIsa());
}

// |actual − expected| ≤ atol + rtol·|expected| everywhere.
inline ::testing::AssertionResult allClose(const mx::array& actual, const mx::array& expected,
                                           float rtol, float atol) {
  if (actual.shape() != expected.shape()) return ::testing::AssertionFailure() << "shapes differ";
  const auto a = test_support::floatValues(actual);
  const auto e = test_support::floatValues(expected);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float limit = atol + rtol * std::fabs(e[i]);
    if (!(std::fabs(a[i] - e[i]) <= limit)) {
      return ::testing::AssertionFailure()
             << "index " << i << ": " << a[i] << " vs " << e[i] << " (tolerance " << limit << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Tolerances by element type: float32 results to about 1e-5 relative, half types to a few
// units of their last place.
inline float relativeTolerance(mx::Dtype dtype) {
  return dtype == mx::float32 ? 2e-5f : dtype == mx::float16 ? 4e-3f : 2e-2f;
}

}  // namespace cpu_kernels::testing
