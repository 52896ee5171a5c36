/*
 * Checks the plain values that describe a conversion: options and their defaults, the filling in
 * of unset quantization settings, stage names, per-layer decisions, results, file patterns and
 * error texts. No model is converted here; the one tensor serves to prove that the framework
 * accepts the resolved settings. A request keeps bits and group size optional and effective()
 * turns them into concrete numbers, so the resolution table and the quantize run after it both
 * depend on that method. The tests share no state and can run in any order.
 */
#include "VantrelCommon/conversion/ModelConversionOptions.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/conversion/ModelConversionError.h"

namespace {

using namespace VantrelCommon;
namespace mx = mlx::core;
using Mode = nn::QuantizationMode;
using Calibration = ModelConversionQuantizationCalibration;

TEST(ModelConversionOptions, DefaultsAndFieldAccess) {
  auto options = ModelConversionOptions::make(4, 64, Mode::Affine);
  EXPECT_EQ(options.quantization.calibration, Calibration::standard);
  // 5 GiB in bytes: 5 · 1024 · 1024 · 1024 = 5368709120.
  EXPECT_EQ(options.maxShardSize, 5368709120);
  EXPECT_FALSE(options.overwriteExistingOutput);
  EXPECT_FALSE(options.quantizationPredicate);
  // groupSize() and calibration() must give references into options.quantization; if they returned
  // copies, these assignments would be lost.
  options.groupSize() = 32;
  EXPECT_EQ(options.quantization.groupSize, 32);
  options.calibration() = Calibration::q4Zero;
  EXPECT_EQ(options.quantization.calibration, Calibration::q4Zero);
}

// One resolution table serves quantization and config.json; an unset nvfp4 group size must be
// one the framework accepts (16).
TEST(ModelConversionOptions, ResolutionTable) {
  struct Case {
    ModelConversionQuantization request;
    EffectiveQuantizationSettings expected;
  };
  // Unset fields take the default of the mode, while set ones pass through, as {3, 128} does. The
  // last row shows that the calibration counts too: under q4Zero an unset affine group size
  // becomes 32 instead of 64.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, Mode::Affine}, {4, 64, Mode::Affine}},
      {{std::nullopt, std::nullopt, Mode::Mxfp4}, {4, 32, Mode::Mxfp4}},
      {{std::nullopt, std::nullopt, Mode::Mxfp8}, {8, 32, Mode::Mxfp8}},
      {{std::nullopt, std::nullopt, Mode::Nvfp4}, {4, 16, Mode::Nvfp4}},
      {{3, 128, Mode::Affine}, {3, 128, Mode::Affine}},
      {{std::nullopt, std::nullopt, Mode::Affine, Calibration::q4Zero}, {4, 32, Mode::Affine}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.effective(), c.expected) << nn::quantizationModeName(c.request.mode);
  }
}

TEST(ModelConversionOptions, DefaultSettingsOfEveryModeQuantize) {
  // The width 64 is a multiple of each default group size (64, 32 and 16), so a throw points at
  // the settings and not at the shape.
  const auto w = mx::random::normal({4, 64}, mx::float32, mx::random::key(1));
  for (auto mode : {Mode::Affine, Mode::Mxfp4, Mode::Mxfp8, Mode::Nvfp4}) {
    const auto s = ModelConversionQuantization{std::nullopt, std::nullopt, mode}.effective();
    // MLX evaluates lazily, so without eval the quantization itself would not run and only the
    // checks made while building the graph would be covered.
    EXPECT_NO_THROW(mx::eval(mx::quantize(w, s.groupSize, s.bits, nn::quantizationModeName(mode))))
        << nn::quantizationModeName(mode);
  }
}

TEST(ModelConversionOptions, Q4ZeroCompatibility) {
  auto q = [](std::optional<int> bits, std::optional<int> group, Mode mode) {
    return ModelConversionQuantization{bits, group, mode, Calibration::q4Zero};
  };
  // Unset fields count as what they resolve to under q4Zero, 4 bits and group size 32, so leaving
  // both out is compatible.
  EXPECT_TRUE(q(std::nullopt, std::nullopt, Mode::Affine).isCompatibleWithCalibration());
  EXPECT_TRUE(q(4, 32, Mode::Affine).isCompatibleWithCalibration());
  EXPECT_FALSE(q(8, std::nullopt, Mode::Affine).isCompatibleWithCalibration());
  EXPECT_FALSE(q(4, 64, Mode::Affine).isCompatibleWithCalibration());
  // Bits and group size fit here; the mode alone makes the request incompatible.
  EXPECT_FALSE(q(4, 32, Mode::Mxfp4).isCompatibleWithCalibration());
  // No q4Zero is requested, so its limits on bits, group size and mode do not apply. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the commas inside the
  // braces.
  EXPECT_TRUE((ModelConversionQuantization{8, 16, Mode::Mxfp4}.isCompatibleWithCalibration()));
}

TEST(ModelConversionOptions, StagesAndRawValues) {
  const char* names[] = {"downloading", "copyingFiles",  "loadingWeights",
                         "quantizing",  "savingWeights", "updatingConfiguration"};
  for (const char* name : names) {
    const auto stage = stageFromRawValue(name);
    // A fatal assertion, because the next line dereferences the optional.
    ASSERT_TRUE(stage) << name;
    EXPECT_EQ(rawValue(*stage), name);
  }
  EXPECT_EQ(stageFromRawValue("savingWeights"), ModelConversionStage::savingWeights);
  // The lookup is case-sensitive, and an unknown name gives an empty optional, not an exception.
  EXPECT_FALSE(stageFromRawValue("SavingWeights"));
}

TEST(ModelConversionOptions, Decisions) {
  // These are the numbers affine mode resolves to anyway. The decision must still differ from
  // quantize() without settings, which follows whatever default the conversion uses.
  const auto explicitDefault = ModelConversionQuantizationDecision::quantize(
      ModelConversionQuantization{4, 64, Mode::Affine, Calibration::standard});
  EXPECT_EQ(ModelConversionQuantizationDecision::quantize(),
            ModelConversionQuantizationDecision::quantize());
  EXPECT_NE(ModelConversionQuantizationDecision::quantize(), explicitDefault);
  EXPECT_NE(ModelConversionQuantizationDecision::quantize(),
            ModelConversionQuantizationDecision::skip());
}

TEST(ModelConversionOptions, ResultAndPatterns) {
  const ModelConversionResult one("/out", {"/out/model.safetensors"});
  EXPECT_EQ(one.weightsURL, "/out/model.safetensors");
  EXPECT_EQ(one.weightsURLs, std::vector<std::filesystem::path>{"/out/model.safetensors"});
  const std::vector<std::string> sidecar{"*.json",  "*.jsonl",    "*.jinja", "*.txt",
                                         "*.model", "*.tiktoken", "*.py"};
  EXPECT_EQ(modelConversionSidecarPatterns(), sidecar);
  // The comparison is between vectors, so order matters: the weights pattern comes first, then the
  // sidecar patterns in their own order.
  auto download = sidecar;
  download.insert(download.begin(), "*.safetensors");
  EXPECT_EQ(modelConversionDownloadPatterns(), download);
}

TEST(ModelConversionError, Descriptions) {
  using E = ModelConversionError;
  // The texts are compared in full, so a reworded message needs a change here. Unset fields are
  // printed as "default", not as resolved numbers: the nvfp4 row does not say 4 and 16.
  const struct {
    E error;
    std::string text;
  } cases[] = {
      {E::outputDirectoryExists("/a/out"),
       "Cannot save to /a/out because it already exists. Delete it, choose a new path, or set "
       "overwriteExistingOutput."},
      {E::outputDirectoryMatchesSource("/a/m"),
       "Cannot convert in place at /a/m. Choose an output directory separate from the source "
       "model and tokenizer directories."},
      {E::noSafetensorsFiles("/m"), "No safetensors weights were found in /m."},
      {E::unsupportedPyTorchWeights("/m"),
       "PyTorch .bin weights in /m are not supported. Use a safetensors model."},
      {E::sourceAlreadyQuantized("/m"),
       "The source model in /m is already quantized. Re-quantizing is not supported by this "
       "conversion helper."},
      {E::invalidShardSize(0), "Shard size must be greater than zero, got 0."},
      {E::invalidShardSize(-5), "Shard size must be greater than zero, got -5."},
      {E::incompatibleCalibration(Calibration::q4Zero,
                                  {8, std::nullopt, Mode::Mxfp4, Calibration::q4Zero}),
       "q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits 8, "
       "group size default, mode mxfp4."},
      {E::incompatibleCalibration(Calibration::q4Zero,
                                  {std::nullopt, std::nullopt, Mode::Nvfp4, Calibration::q4Zero}),
       "q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits "
       "default, group size default, mode nvfp4."},
      {E::invalidGroupSize(0), "Group size must be greater than zero, got 0."},
      {E::unsupportedQuantization({4, 48, Mode::Affine}, "the framework's reason"),
       "Cannot quantize with bits 4, group size 48, mode affine: the framework's reason, so the "
       "converted model could not be loaded."},
      {E::missingConfiguration("/m"),
       "No config.json was found in /m, so the converted model could not record its "
       "quantization."},
      {E::noParameters(), "The model has no parameters, so there are no weights to convert."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.text);
  // Equality covers both the kind and its payload: 3 and 4 differ within one kind, and the last
  // line differs by path and kind together.
  EXPECT_EQ(E::invalidShardSize(3), E::invalidShardSize(3));
  EXPECT_NE(E::invalidShardSize(3), E::invalidShardSize(4));
  EXPECT_NE(E::noSafetensorsFiles("/a"), E::sourceAlreadyQuantized("/a"));
}

}  // namespace
