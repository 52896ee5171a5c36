/*
 * Turns a model configuration into an adapter by way of a registry that maps type names to
 * creators. A load settles on a folder first, then reads the type that folder declares, and hands
 * both to the registry, whose creator builds the adapter. The creator map is state shared between
 * threads, and its mutex guards registration and lookup.
 */
#include "VantrelCommon/lora/ModelAdapterFactory.h"

#include "VantrelCommon/lora/LoRAContainer.h"
#include "json/Parse.h"

namespace VantrelCommon {

namespace {

constexpr std::size_t kConfigurationLimit = 1 << 24;

// The one key the factory reads of adapter_config.json.
struct ModelAdapterBaseConfiguration {
  std::string fineTuneType;
  static ModelAdapterBaseConfiguration decode(const json::Decoder& decoder) {
    return {decoder.container().required<std::string>("fine_tune_type")};
  }
};

std::shared_ptr<ModelAdapter> loraContainer(const std::filesystem::path& directory) {
  return std::make_shared<LoRAContainer>(LoRAContainer::from(directory));
}

}  // namespace

void ModelAdapterTypeRegistry::registerAdapterType(const std::string& type, Creator creator) {
  std::lock_guard guard(lock_);
  creators_[type] = std::move(creator);
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(
    const std::filesystem::path& directory, const std::string& adapterType) const {
  // A copy of the creator leaves the locked block, so a slow folder read does not hold up other
  // threads, and a creator may itself call the registry without deadlocking on the non-recursive
  // mutex. An unknown name leaves the copy empty.
  Creator creator;
  {
    std::lock_guard guard(lock_);
    if (auto it = creators_.find(adapterType); it != creators_.end()) creator = it->second;
  }
  if (!creator) throw ModelAdapterError::unsupportedAdapterType(adapterType);
  return creator(directory);
}

ModelAdapterFactory& ModelAdapterFactory::shared() {
  static ModelAdapterFactory factory(std::make_shared<ModelAdapterTypeRegistry>(
      std::map<std::string, ModelAdapterTypeRegistry::Creator>{{"lora", loraContainer},
                                                               {"dora", loraContainer}}));
  return factory;
}

std::shared_ptr<ModelAdapter> ModelAdapterFactory::load(
    const Downloader& downloader, const ModelConfiguration& configuration, bool useLatest,
    const DownloadProgressHandler& progressHandler, std::stop_token stop) const {
  std::filesystem::path directory;
  if (const auto* repository = configuration.id.repository()) {
    directory = downloader.fetch(repository->id, repository->revision,
                                 {"*.safetensors", "*.json", "*.jinja"}, useLatest, progressHandler,
                                 std::move(stop));
  } else {
    directory = *configuration.id.directoryPath();
  }
  // The key is required, so a configuration without it fails here, before the registry is asked.
  const auto base = json::decode<ModelAdapterBaseConfiguration>(
      json::readFile(directory / "adapter_config.json", kConfigurationLimit));
  return registry->createAdapter(directory, base.fineTuneType);
}

}  // namespace VantrelCommon
