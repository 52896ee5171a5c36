#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VantrelCommon/load/ModelFactoryError.h"

namespace VantrelCommon {

// Maps the model_type of config.json to the creators of Model. A type may hold several creators
// with a test on the configuration bytes; the first whose test accepts them builds the model.
// Calls run one at a time (tests and creators inside the call), from any thread; a creator must
// not call back into its registry.
template <class Model>
class ModelTypeRegistry {
 public:
  // config.json's bytes -> the model; throws (decoding and validation errors pass through).
  using Creator = std::function<std::shared_ptr<Model>(const std::string& configuration)>;
  using Matches = std::function<bool(const std::string& configuration)>;

  ModelTypeRegistry() = default;
  // Each creator accepts every configuration of its type.
  explicit ModelTypeRegistry(const std::map<std::string, Creator>& creators) {
    for (const auto& [type, creator] : creators) creators_[type] = {{acceptAll(), creator}};
  }

  // Replaces every creator of the type by one that accepts every configuration.
  void registerModelType(const std::string& type, Creator creator) {
    std::lock_guard guard(lock_);
    creators_[type] = {{acceptAll(), std::move(creator)}};
  }
  // Appends a creator that serves the configurations its test accepts.
  void registerModelType(const std::string& type, Matches matches, Creator creator) {
    std::lock_guard guard(lock_);
    creators_[type].push_back({std::move(matches), std::move(creator)});
  }

  // The first accepting creator's model (its error propagates at once); no accepting creator
  // throws ModelFactoryError::unsupportedModelType.
  std::shared_ptr<Model> createModel(const std::string& configuration,
                                     const std::string& modelType) {
    std::lock_guard guard(lock_);
    if (auto it = creators_.find(modelType); it != creators_.end()) {
      for (const auto& entry : it->second) {
        if (entry.matches(configuration)) return entry.create(configuration);
      }
    }
    throw ModelFactoryError::unsupportedModelType(modelType);
  }

  bool contains(const std::string& type) const {
    std::lock_guard guard(lock_);
    return creators_.contains(type);
  }

 private:
  struct CreatorEntry {
    Matches matches;
    Creator create;
  };
  static Matches acceptAll() {
    return [](const std::string&) { return true; };
  }

  mutable std::mutex lock_;
  std::map<std::string, std::vector<CreatorEntry>> creators_;
};

}  // namespace VantrelCommon
