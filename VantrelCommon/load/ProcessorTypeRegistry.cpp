/*
 * Stores creators by processor type and runs the matching one on request, with one mutex guarding
 * both.
 */
#include "VantrelCommon/load/ProcessorTypeRegistry.h"

#include "VantrelCommon/load/ModelFactoryError.h"

namespace VantrelCommon {

void ProcessorTypeRegistry::registerProcessorType(const std::string& type, Creator creator) {
  std::lock_guard guard(lock_);
  creators_.insert_or_assign(type, std::move(creator));
}

std::shared_ptr<const UserInputProcessor> ProcessorTypeRegistry::createModel(
    const std::string& configuration, const std::string& processorType,
    std::shared_ptr<const Tokenizer> tokenizer) {
  // Held while the creator runs, so a creator that calls back into this registry would deadlock on
  // the non-recursive mutex.
  std::lock_guard guard(lock_);
  auto it = creators_.find(processorType);
  if (it == creators_.end()) throw ModelFactoryError::unsupportedProcessorType(processorType);
  return it->second(configuration, std::move(tokenizer));
}

}  // namespace VantrelCommon
