#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace VantrelCommon {

// The typed failure of model creation; what() is the case's description.
class ModelFactoryError : public std::runtime_error {
 public:
  enum class Kind {
    unsupportedModelType,
    unsupportedProcessorType,
    configurationFileError,
    configurationDecodingError,
    invalidConfiguration,
    noModelFactoryAvailable,
  };

  static ModelFactoryError unsupportedModelType(const std::string& type) {
    return ModelFactoryError(Kind::unsupportedModelType, type, "", "",
                             "Unsupported model type: " + type);
  }
  static ModelFactoryError unsupportedProcessorType(const std::string& type) {
    return ModelFactoryError(Kind::unsupportedProcessorType, type, "", "",
                             "Unsupported processor type: " + type);
  }
  // underlying: the localized description of the reading error.
  static ModelFactoryError configurationFileError(const std::string& file, const std::string& model,
                                                  const std::string& underlying) {
    return ModelFactoryError(
        Kind::configurationFileError, file, model, underlying,
        "Error reading '" + file + "' for model '" + model + "': " + underlying);
  }
  // summary: the decoding-error summary of the decoder's error.
  static ModelFactoryError configurationDecodingError(const std::string& file,
                                                      const std::string& model,
                                                      const std::string& summary) {
    return ModelFactoryError(Kind::configurationDecodingError, file, model, summary,
                             "Failed to parse " + file + " for model '" + model + "': " + summary);
  }
  static ModelFactoryError invalidConfiguration(const std::string& text) {
    return ModelFactoryError(Kind::invalidConfiguration, text, "", "",
                             "Invalid model configuration: " + text);
  }
  static ModelFactoryError noModelFactoryAvailable() {
    return ModelFactoryError(Kind::noModelFactoryAvailable, "", "", "",
                             "No model factory available via ModelFactoryRegistry");
  }

  Kind kind() const { return kind_; }
  // The case's first text payload: the type, the file name or the explanation.
  const std::string& payload() const { return payload_; }
  // The model name of the two file cases.
  const std::string& modelName() const { return modelName_; }
  // The underlying error's description or summary of the two file cases.
  const std::string& underlying() const { return underlying_; }
  std::string errorDescription() const { return what(); }

 private:
  ModelFactoryError(Kind kind, std::string payload, std::string modelName, std::string underlying,
                    const std::string& description)
      : std::runtime_error(description),
        kind_(kind),
        payload_(std::move(payload)),
        modelName_(std::move(modelName)),
        underlying_(std::move(underlying)) {}

  Kind kind_;
  std::string payload_;
  std::string modelName_;
  std::string underlying_;
};

// The one-line summary of a decoding error of the platform decoder ("Missing field
// 'text_config.hidden_size'", "Invalid JSON"); any other error gives its description.
std::string decodingErrorSummary(const std::exception& error);

}  // namespace VantrelCommon
