#pragma once

namespace VantrelCommon {

// A decoded model configuration that checks itself before a model is built from it; settings
// the architecture cannot serve throw ModelFactoryError::invalidConfiguration.
class ModelConfigurationValidating {
 public:
  virtual ~ModelConfigurationValidating() = default;
  virtual void validateModelConfiguration() const = 0;
};

}  // namespace VantrelCommon
