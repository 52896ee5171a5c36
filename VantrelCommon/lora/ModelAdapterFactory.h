#pragma once

// Adapters created by their declared type: a registry from type name to creator, and a factory
// that finds an adapter folder (local, or a repository snapshot through the caller's downloader)
// and creates the adapter named by its adapter_config.json.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "VantrelCommon/load/Downloader.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/lora/ModelAdapter.h"

namespace VantrelCommon {

// Every method may be called from any thread; a creator runs outside the registry's lock.
class ModelAdapterTypeRegistry {
 public:
  using Creator = std::function<std::shared_ptr<ModelAdapter>(const std::filesystem::path&)>;

  ModelAdapterTypeRegistry() = default;
  explicit ModelAdapterTypeRegistry(std::map<std::string, Creator> creators)
      : creators_(std::move(creators)) {}

  // Adds the creator, or replaces the one registered under that exact name.
  void registerAdapterType(const std::string& type, Creator creator);
  // The creator's adapter (its error propagates); ModelAdapterError::unsupportedAdapterType with
  // the name for a type without a creator (names are case-sensitive).
  std::shared_ptr<ModelAdapter> createAdapter(const std::filesystem::path& directory,
                                              const std::string& adapterType) const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Creator> creators_;
};

class ModelAdapterFactory {
 public:
  explicit ModelAdapterFactory(std::shared_ptr<ModelAdapterTypeRegistry> registry)
      : registry(std::move(registry)) {}

  // "lora" and "dora", both made by LoRAContainer::from(directory), which reads its own
  // fine-tune type.
  static ModelAdapterFactory& shared();

  // The adapter of the configuration's folder: a repository's snapshot (safetensors, JSON and
  // Jinja files) from the downloader, or a local directory as it is; its adapter_config.json's
  // "fine_tune_type" names the registry's creator.
  std::shared_ptr<ModelAdapter> load(const Downloader& downloader,
                                     const ModelConfiguration& configuration, bool useLatest,
                                     const DownloadProgressHandler& progressHandler,
                                     std::stop_token stop = {}) const;

  const std::shared_ptr<ModelAdapterTypeRegistry> registry;
};

}  // namespace VantrelCommon
