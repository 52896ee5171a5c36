#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VantrelCommon/load/ModelConfiguration.h"

namespace VantrelCommon {

// Known model configurations keyed by their name (a repository id, or a directory's last two
// components). Every method may be called from any thread; the lock is held only while the
// table is read or written.
class AbstractModelRegistry {
 public:
  AbstractModelRegistry() = default;
  // Names must be unique: a repeated one is a broken invariant of the caller's list and stops
  // the process.
  explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
  virtual ~AbstractModelRegistry() = default;
  AbstractModelRegistry(const AbstractModelRegistry&) = delete;
  AbstractModelRegistry& operator=(const AbstractModelRegistry&) = delete;

  // Adds each under its name, replacing an entry of that name (the last of equal names wins).
  virtual void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
  // The stored configuration, or a repository configuration for id with revision "main" and
  // every other setting at its default (not stored).
  virtual ModelConfiguration configuration(const std::string& id) const;
  virtual bool contains(const std::string& id) const;
  // A snapshot of every stored configuration, in no promised order.
  virtual std::vector<ModelConfiguration> models() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, ModelConfiguration> registry_;
};

}  // namespace VantrelCommon
