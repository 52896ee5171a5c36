/*
 * Builds errors through the ParoQuantError factories and compares each with a fixed kind and a
 * fixed message. The factories turn their arguments into the text at once, so one table can hold
 * finished errors beside the values expected of them. A single loop then reads every error in
 * three ways: kind() for code that branches on the cause, and what() and errorDescription() for
 * the message, which must be identical. The loader's tests search for parts of these messages, so
 * a change of wording has to be made there as well.
 */
#include "VantrelLLM/paroquant/ParoQuantError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace VantrelLLM {
namespace {

// The messages are compared whole, so punctuation and spacing count. Shapes are printed in
// brackets with the expected one first: {2048, 96} against {96, 2048} reads "expected [2048, 96],
// got [96, 2048]", and an empty shape prints as "[]".
TEST(ParoQuantErrorTest, EveryCaseReadsItsFixedText) {
  struct Case {
    ParoQuantError error;
    ParoQuantError::Kind kind;
    std::string text;
  };
  // The text for an unsupported model is put together from kSupportedModel, so a change to that
  // constant does not break this table.
  const std::vector<Case> cases = {
      {ParoQuantError::missingTensor("model.layers.3.mlp.gate_proj.pairs"),
       ParoQuantError::Kind::missingTensor,
       "Missing required ParoQuant tensor: model.layers.3.mlp.gate_proj.pairs"},
      {ParoQuantError::invalidTensorShape("model.layers.0.mlp.down_proj.qweight", {2048, 96},
                                          {96, 2048}),
       ParoQuantError::Kind::invalidTensorShape,
       "Invalid ParoQuant tensor shape for model.layers.0.mlp.down_proj.qweight: expected "
       "[2048, 96], got [96, 2048]"},
      {ParoQuantError::invalidTensorShape("x", {}, {7}), ParoQuantError::Kind::invalidTensorShape,
       "Invalid ParoQuant tensor shape for x: expected [], got [7]"},
      {ParoQuantError::rotationLayerNotFound("model.layers.1.self_attn.q_proj"),
       ParoQuantError::Kind::rotationLayerNotFound,
       "Unable to find ParoQuant rotation layer in model: model.layers.1.self_attn.q_proj"},
      {ParoQuantError::rotationLayerTypeMismatch("model.embed_tokens", "nn::Embedding"),
       ParoQuantError::Kind::rotationLayerTypeMismatch,
       "ParoQuant rotation layer model.embed_tokens is not a Linear-compatible module: "
       "nn::Embedding"},
      {ParoQuantError::rotationLayerPatchFailed("model.layers.2.mlp.switch_mlp"),
       ParoQuantError::Kind::rotationLayerPatchFailed,
       "Failed to replace ParoQuant layer with RotateQuantizedLinear: "
       "model.layers.2.mlp.switch_mlp"},
      {ParoQuantError::unsupportedRotationGeometry("model.layers.0.mlp.up_proj",
                                                   "krot must be >= 1 (got 0)"),
       ParoQuantError::Kind::unsupportedRotationGeometry,
       "Unsupported ParoQuant rotation geometry at model.layers.0.mlp.up_proj: krot must be >= 1 "
       "(got 0)"},
      {ParoQuantError::missingConfig(), ParoQuantError::Kind::missingConfig,
       "Missing quantization_config in config.json for ParoQuant model"},
      {ParoQuantError::unsupportedModel(), ParoQuantError::Kind::unsupportedModel,
       std::string("The custom ParoQuant loader only supports ") + ParoQuantError::kSupportedModel},
      {ParoQuantError::invalidRotationPairs("model.layers.0.mlp.up_proj.pairs",
                                            "channel 7 in round 0 of group 1 (slot 3) is "
                                            "already paired"),
       ParoQuantError::Kind::invalidRotationPairs,
       "Invalid ParoQuant rotation pairs in model.layers.0.mlp.up_proj.pairs: channel 7 in round 0 "
       "of group 1 (slot 3) is already paired"},
      {ParoQuantError::unsupportedTensorType("model.layers.0.mlp.up_proj.theta", "float64",
                                             "float16, bfloat16 or float32"),
       ParoQuantError::Kind::unsupportedTensorType,
       "Unsupported element type float64 for ParoQuant tensor model.layers.0.mlp.up_proj.theta "
       "(expected float16, bfloat16 or float32)"},
  };
  for (const auto& c : cases) {
    // The trace adds the expected text to a failure in any of the three checks, which otherwise
    // would not tell which row it came from.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(c.error.errorDescription(), c.text);
  }
}

}  // namespace
}  // namespace VantrelLLM
