/*
 * Checks how the text of the seed variable becomes an optional 64-bit seed, and which texts throw
 * std::invalid_argument.
 */
#include "engine/SamplingSeed.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace engine {
namespace {

TEST(SamplingSeed, UnsetOrEmptyDrawsUnseededAndADecimalNumberSeeds) {
  EXPECT_EQ(samplingSeed(nullptr), std::nullopt);
  EXPECT_EQ(samplingSeed(""), std::nullopt);
  // Zero is a real seed, distinct from no seed.
  EXPECT_EQ(samplingSeed("0"), 0u);
  EXPECT_EQ(samplingSeed("7"), 7u);
  EXPECT_EQ(samplingSeed("18446744073709551615"), 18446744073709551615u);
}

TEST(SamplingSeed, AnyOtherTextIsRefusedWithTheVariableNamed) {
  // Signs, spaces and trailing characters are refused, although strtoull-style parsing would let
  // them through; 18446744073709551616 is 2^64, one past the largest seed.
  for (const char* text : {"-1", "+1", " 7", "7 ", "7x", "0x10", "18446744073709551616", "seed"}) {
    try {
      samplingSeed(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), std::string("ORLET_SAMPLING_SEED must be a decimal "
                                                       "number below 2^64, not '") +
                                               text + "'");
    }
  }
}

}  // namespace
}  // namespace engine
