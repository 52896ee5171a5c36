#pragma once

// Test helper: the body throws a RerankerError of the kind with exactly the message.

#include <gtest/gtest.h>

#include <string>

#include "VantrelCommon/rerank/RerankerError.h"

namespace test_support {

template <class F>
void expectRerankerError(F&& body, VantrelCommon::RerankerError::Kind kind,
                         const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const VantrelCommon::RerankerError& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.what(), message);
  }
}

}  // namespace test_support
