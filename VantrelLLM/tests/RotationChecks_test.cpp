#include "VantrelLLM/paroquant/RotationChecks.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdint>
#include <string>
#include <vector>

#include "VantrelLLM/paroquant/ParoQuantError.h"

namespace VantrelLLM {
namespace {

namespace mx = mlx::core;

// Runs the check and returns its error's (kind, text), or nothing when it passes.
template <class Check>
std::optional<std::pair<ParoQuantError::Kind, std::string>> failure(Check&& check) {
  try {
    check();
  } catch (const ParoQuantError& error) {
    return std::make_pair(error.kind(), std::string(error.what()));
  }
  return std::nullopt;
}

const std::string kName = "model.layers.3.mlp.gate_proj.pairs";

// Two rounds over two groups of 4 channels, each round of each group a valid pairing.
std::vector<std::int64_t> validPairs() {
  return {0, 1, 2, 3, /**/ 3, 2, 1, 0,  //
          2, 0, 3, 1, /**/ 1, 3, 0, 2};
}

TEST(RotationChecksTest, AcceptsEveryRoundOfEveryGroupPairingItsChannelsOnce) {
  for (mx::Dtype dtype : {mx::int16, mx::int32, mx::int64, mx::uint8}) {
    auto values = validPairs();
    auto pairs = mx::astype(mx::array(values.data(), {2, 8}, mx::int64), dtype);
    EXPECT_EQ(failure([&] { checkRotationPairs(kName, pairs, 8, 4, 2); }), std::nullopt);
  }
}

TEST(RotationChecksTest, NamesTheTensorOfAPairIndexOutsideItsGroupOrRepeatedInARound) {
  struct Case {
    int at;  // entry of validPairs() replaced
    std::int64_t value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {5, 4, "channel 4 in round 0 of group 1 (slot 0) is outside 0...3"},
      {9, -1, "channel -1 in round 1 of group 0 (slot 0) is outside 0...3"},
      {15, 70000, "channel 70000 in round 1 of group 1 (slot 1) is outside 0...3"},
      // the same channel as the slot's other one
      {1, 0, "channel 0 in round 0 of group 0 (slot 0) is already paired"},
      // a channel of an earlier slot of the same round and group
      {14, 3, "channel 3 in round 1 of group 1 (slot 1) is already paired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto values = validPairs();
    values[c.at] = c.value;
    for (mx::Dtype dtype : {mx::int64, mx::int32}) {
      auto pairs = mx::astype(mx::array(values.data(), {2, 8}, mx::int64), dtype);
      EXPECT_EQ(failure([&] { checkRotationPairs(kName, pairs, 8, 4, 2); }),
                std::make_pair(ParoQuantError::Kind::invalidRotationPairs,
                               "Invalid ParoQuant rotation pairs in " + kName + ": " + c.text));
    }
  }
  // A negative int16 as the checkpoint stores it.
  std::vector<std::int16_t> negative = {0, 1, -32768, 2};
  auto found = failure([&] {
    checkRotationPairs(kName, mx::array(negative.data(), {1, 4}, mx::int16), 4, 4, 1);
  });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second, "Invalid ParoQuant rotation pairs in " + kName +
                               ": channel -32768 in round 0 of group 0 (slot 1) is outside 0...3");
}

TEST(RotationChecksTest, RefusesPairsOfAnotherShapeOrAFloatType) {
  auto values = validPairs();
  auto pairs = mx::array(values.data(), {2, 8}, mx::int64);
  EXPECT_EQ(failure([&] { checkRotationPairs(kName, pairs, 8, 4, 3); }),
            std::make_pair(
                ParoQuantError::Kind::invalidTensorShape,
                "Invalid ParoQuant tensor shape for " + kName + ": expected [3, 8], got [2, 8]"));
  EXPECT_EQ(failure([&] { checkRotationPairs(kName, mx::reshape(pairs, {16}), 8, 4, 2); }),
            std::make_pair(
                ParoQuantError::Kind::invalidTensorShape,
                "Invalid ParoQuant tensor shape for " + kName + ": expected [2, 8], got [16]"));
  EXPECT_EQ(failure([&] { checkRotationPairs(kName, mx::astype(pairs, mx::float32), 8, 4, 2); }),
            std::make_pair(ParoQuantError::Kind::unsupportedTensorType,
                           "Unsupported element type float32 for ParoQuant tensor " + kName +
                               " (expected an integer type)"));
}

TEST(RotationChecksTest, GeometryAndSizeLimitsBecomeLoadErrors) {
  const std::string path = "model.layers.0.self_attn.q_proj";
  struct Case {
    std::int64_t dims, groupSize, krot;
    std::string message;
  };
  const std::vector<Case> cases = {
      {128, 64, 0, "krot must be >= 1 (got 0)"},
      {128, 4096, 8, "groupSize must be <= 2048 (got 4096)"},
      {std::int64_t{1} << 32, 128, 8, "dims must be <= 2147483647 (got 4294967296)"},
      {256, 128, std::int64_t{1} << 31, "krot must be <= 2147483647 (got 2147483648)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        failure([&] { checkRotationGeometry(path, c.dims, c.groupSize, c.krot); }),
        std::make_pair(ParoQuantError::Kind::unsupportedRotationGeometry,
                       "Unsupported ParoQuant rotation geometry at " + path + ": " + c.message));
  }
  EXPECT_EQ(failure([&] { checkRotationGeometry(path, 4096, 128, 8); }), std::nullopt);
}

TEST(RotationChecksTest, OnlyTheKernelsFloatTypesPass) {
  for (mx::Dtype dtype : {mx::float16, mx::bfloat16, mx::float32}) {
    EXPECT_EQ(failure([&] { checkRotationElementType("theta", dtype); }), std::nullopt);
  }
  const std::vector<std::pair<mx::Dtype, std::string>> refused = {
      {mx::float64, "float64"}, {mx::complex64, "complex64"}, {mx::int32, "int32"}};
  for (const auto& [dtype, name] : refused) {
    EXPECT_EQ(failure([&] { checkRotationElementType("model.layers.1.mlp.up_proj.theta", dtype); }),
              std::make_pair(ParoQuantError::Kind::unsupportedTensorType,
                             "Unsupported element type " + name +
                                 " for ParoQuant tensor model.layers.1.mlp.up_proj.theta "
                                 "(expected float16, bfloat16 or float32)"));
  }
}

}  // namespace
}  // namespace VantrelLLM
