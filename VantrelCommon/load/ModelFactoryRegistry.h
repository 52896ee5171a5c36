#pragma once

// Finds the installed model factories, and loads a model without naming one. A module hands
// out its factory through a trampoline registered by name in a table compiled into the
// program; a name is only ever looked up there, never used to load code.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "VantrelCommon/load/GenericModelFactory.h"

namespace VantrelCommon {

using ModelFactoryTrampoline = std::function<std::shared_ptr<const StandardModelFactory>()>;

// The table of trampolines by qualified name ("VantrelLLM.TrampolineModelFactory"). Thread-safe.
class ModelFactoryTrampolines {
 public:
  static void registerTrampoline(const std::string& name, ModelFactoryTrampoline trampoline);
  // The trampoline registered under name, or none.
  static ModelFactoryTrampoline lookup(const std::string& name);
};

// Registers a module's trampoline when the program starts; define one at namespace scope in a
// source file that the program links in any case (the one of the module's shared factory).
struct ModelFactoryTrampolineRegistration {
  ModelFactoryTrampolineRegistration(const std::string& name, ModelFactoryTrampoline trampoline) {
    ModelFactoryTrampolines::registerTrampoline(name, std::move(trampoline));
  }
};

// The process-wide list of trampolines: the vision-language module's, the text-model module's,
// then the added ones. Thread-safe; trampolines run under its lock and must not call back.
class ModelFactoryRegistry {
 public:
  static ModelFactoryRegistry& shared();

  // The factories the trampolines yield now, in trampoline order.
  std::vector<std::shared_ptr<const StandardModelFactory>> modelFactories();
  void addTrampoline(ModelFactoryTrampoline trampoline);

 private:
  ModelFactoryRegistry();
  std::mutex lock_;
  std::vector<ModelFactoryTrampoline> trampolines_;
};

// Over the registry's factories in order: the first success, or the last factory's error; no
// factory throws ModelFactoryError::noModelFactoryAvailable. Cancellation is never passed over:
// a cancelled load ends the search at once.
ModelContext loadModel(const std::filesystem::path& directory,
                       const TokenizerLoader& tokenizerLoader, std::stop_token stop = {});
std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   std::stop_token stop = {});
ModelContext loadModel(const Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest,
                       const DownloadProgressHandler& progressHandler, std::stop_token stop = {});
std::shared_ptr<ModelContainer> loadModelContainer(const Downloader& downloader,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration,
                                                   bool useLatest,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop = {});
// A repository configuration of id and revision with every other setting at its default (a
// registered configuration of that id is not used).
ModelContext loadModel(const Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const std::string& id, const std::string& revision, bool useLatest,
                       const DownloadProgressHandler& progressHandler, std::stop_token stop = {});
std::shared_ptr<ModelContainer> loadModelContainer(const Downloader& downloader,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id,
                                                   const std::string& revision, bool useLatest,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop = {});

}  // namespace VantrelCommon
