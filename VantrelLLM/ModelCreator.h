#pragma once

// The common creator of the model-type table: decode the row's configuration record from the
// bytes of config.json (JSON5 accepted), run the record's own validation when it has one, check
// that a model can be built from it, build the model.

#include <memory>
#include <string>
#include <type_traits>

#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/load/ModelTypeRegistry.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "json/Decoder.h"

namespace VantrelLLM {

using namespace VantrelCommon;

using LLMModelCreator = ModelTypeRegistry<LanguageModel>::Creator;

// Records whose values can make building the model impossible (a head count of 0, heads that
// do not divide, a rotary type the factory refuses) check them here, throwing
// ModelFactoryError::invalidConfiguration, so that the builder itself cannot fail.
template <class Configuration>
concept ChecksConstructionLimits = requires(const Configuration& c) {
  c.checkConstructionLimits();
};

// Decoding errors (json::DecodingError) and validation errors pass through unchanged.
template <class Configuration, class Builder>
LLMModelCreator createModelFromConfiguration(Builder builder) {
  return [builder](const std::string& bytes) -> std::shared_ptr<LanguageModel> {
    const auto configuration = json::decode<Configuration>(bytes, {.allowJSON5 = true});
    if constexpr (std::is_base_of_v<ModelConfigurationValidating, Configuration>) {
      configuration.validateModelConfiguration();
    }
    if constexpr (ChecksConstructionLimits<Configuration>) {
      configuration.checkConstructionLimits();
    }
    return builder(configuration);
  };
}

// The builder that allocates Model from the decoded record.
template <class Configuration, class Model>
LLMModelCreator createModelFromConfiguration() {
  return createModelFromConfiguration<Configuration>(
      [](const Configuration& configuration) -> std::shared_ptr<LanguageModel> {
        return std::make_shared<Model>(configuration);
      });
}

}  // namespace VantrelLLM
