/*
 * Checks three small pieces around model loading: the context that bundles a model with its
 * configuration, the texts of the factory errors, and the file patterns for downloads. Decoding
 * errors are first shortened by decodingErrorSummary and then placed in the factory's message.
 */
#include "VantrelCommon/load/ModelContext.h"

#include <gtest/gtest.h>

#include "VantrelCommon/load/DownloadPatterns.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "json/Decoder.h"
#include "support/TinyLanguageModel.h"

using namespace VantrelCommon;

namespace {

TEST(ModelContextTest, TheModelLeavesTrainingMode) {
  auto model = std::make_shared<loadtest::TinyLanguageModel>(loadtest::TinyConfiguration{});
  // Training is switched on first, so the checks below can only pass if the context switches it
  // off, in the nested layers too.
  model->train(true);
  ModelContext context(ModelConfiguration::fromId("org/model"), model, nullptr, nullptr);
  EXPECT_FALSE(model->training());
  EXPECT_FALSE(model->layers[0]->training());
  auto copy = context;
  // Copying a context shares the model instead of duplicating it.
  EXPECT_EQ(copy.model, model);
}

// The smallest decodable type with one required field, used to provoke a real missing-field error.
struct NeedsModelType {
  std::string modelType;
  static NeedsModelType decode(const json::Decoder& decoder) {
    return {decoder.container().required<std::string>("model_type")};
  }
};

TEST(ModelFactoryErrorTest, Texts) {
  try {
    json::decode<NeedsModelType>(R"({"hidden_size": 4})");
    FAIL();
  } catch (const json::DecodingError& e) {
    EXPECT_STREQ(ModelFactoryError::configurationDecodingError("config.json", "org/model",
                                                               decodingErrorSummary(e))
                     .what(),
                 "Failed to parse config.json for model 'org/model': Missing field 'model_type'");
  }
  // The detail "x" is dropped from the summary, while an exception of another type keeps its own
  // text.
  EXPECT_EQ(decodingErrorSummary(json::DecodingError::dataCorrupted({}, "x")), "Invalid JSON");
  EXPECT_EQ(decodingErrorSummary(std::runtime_error("other")), "other");
  EXPECT_STREQ(
      ModelFactoryError::configurationFileError("config.json", "org/model", "No such file").what(),
      "Error reading 'config.json' for model 'org/model': No such file");
  const std::string none = ModelFactoryError::noModelFactoryAvailable().what();
  EXPECT_EQ(none, "No model factory available via ModelFactoryRegistry");
  EXPECT_EQ(none.size(), 51u);
}

TEST(DownloadPatternsTest, ModelPatternsExtendTheTokenizerPatterns) {
  EXPECT_EQ(tokenizerDownloadPatterns(), (std::vector<std::string>{"*.json", "*.jinja"}));
  EXPECT_EQ(modelDownloadPatterns(),
            (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
}

}  // namespace
