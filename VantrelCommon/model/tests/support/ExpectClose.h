#pragma once

// The check of the layer tests that a result matches its reference element by element within an
// absolute tolerance.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstddef>

#include "test-support/ArrayValues.h"

namespace modeltest {

// Same shape, and every element within tol of the expected one (the first one off is named).
inline void expectClose(const mlx::core::array& actual, const mlx::core::array& expected,
                        float tol) {
  ASSERT_EQ(actual.shape(), expected.shape());
  auto a = test_support::floatValues(actual), e = test_support::floatValues(expected);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], e[i], tol) << "at index " << i;
}

}  // namespace modeltest
