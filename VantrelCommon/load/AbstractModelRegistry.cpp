/*
 * Keeps a table of model configurations by name behind one mutex. Construction rejects repeated
 * names, while later registration overwrites them. Lookups hand out copies, so a caller's result
 * stays valid when another thread replaces the entry.
 */
#include "VantrelCommon/load/AbstractModelRegistry.h"

#include "runtime/Fatal.h"

namespace VantrelCommon {

AbstractModelRegistry::AbstractModelRegistry(
    const std::vector<ModelConfiguration>& modelConfigurations) {
  for (const auto& configuration : modelConfigurations) {
    auto name = configuration.name();
    // emplace leaves an existing entry alone and reports false, which is how a repeated name is
    // noticed. No lock is needed, as no other thread can know the object yet.
    if (!registry_.emplace(name, configuration).second) {
      runtime::fatal("Duplicate values for key: '" + name + "'");
    }
  }
}

void AbstractModelRegistry::registerConfigurations(
    const std::vector<ModelConfiguration>& configurations) {
  std::lock_guard guard(lock_);
  for (const auto& configuration : configurations) {
    registry_.insert_or_assign(configuration.name(), configuration);
  }
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
  std::lock_guard guard(lock_);
  if (auto it = registry_.find(id); it != registry_.end()) return it->second;
  // An unknown id is not an error here; callers that must tell the difference use contains.
  return ModelConfiguration::fromId(id);
}

bool AbstractModelRegistry::contains(const std::string& id) const {
  std::lock_guard guard(lock_);
  return registry_.contains(id);
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
  std::lock_guard guard(lock_);
  std::vector<ModelConfiguration> out;
  out.reserve(registry_.size());
  for (const auto& [name, configuration] : registry_) out.push_back(configuration);
  return out;
}

}  // namespace VantrelCommon
