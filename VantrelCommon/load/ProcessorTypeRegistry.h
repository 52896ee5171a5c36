#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/UserInputProcessor.h"

namespace VantrelCommon {

// Maps a processor type to the creator of its user-input processor. Calls run one at a time,
// from any thread.
class ProcessorTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<const UserInputProcessor>(
      const std::string& configuration, std::shared_ptr<const Tokenizer> tokenizer)>;

  ProcessorTypeRegistry() = default;
  explicit ProcessorTypeRegistry(std::map<std::string, Creator> creators)
      : creators_(std::move(creators)) {}

  // Stores the creator under the type, replacing an earlier one.
  void registerProcessorType(const std::string& type, Creator creator);
  // The creator's processor; an unknown type throws ModelFactoryError::unsupportedProcessorType.
  std::shared_ptr<const UserInputProcessor> createModel(const std::string& configuration,
                                                        const std::string& processorType,
                                                        std::shared_ptr<const Tokenizer> tokenizer);

 private:
  std::mutex lock_;
  std::map<std::string, Creator> creators_;
};

}  // namespace VantrelCommon
