#pragma once

// A model factory turns a model configuration into a loaded model. A factory implements only
// _load (a configuration whose directories are local into a context) and _wrap (a context into
// a container); resolving a configuration to local directories and downloading live here.
// Errors of downloads and of _load, cancellation among them, pass through unchanged.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>

#include "VantrelCommon/load/AbstractModelRegistry.h"
#include "VantrelCommon/load/Downloader.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/ModelContext.h"
#include "VantrelCommon/load/ResolvedModelConfiguration.h"
#include "VantrelCommon/load/TokenizerLoader.h"

namespace VantrelCommon {

// The model and tokenizer directories of a configuration: its own directories, or what the
// downloader fetches (the model first, with modelDownloadPatterns and the caller's progress
// handler; a tokenizer repository with tokenizerDownloadPatterns and no progress reports).
ResolvedModelConfiguration resolve(const ModelConfiguration& configuration,
                                   const Downloader& downloader, bool useLatest,
                                   const DownloadProgressHandler& progressHandler,
                                   std::stop_token stop = {});

// Factories may be used from any thread.
template <class Context, class Container>
class GenericModelFactory {
 public:
  using ContextType = Context;
  using ContainerType = Container;

  virtual ~GenericModelFactory() = default;

  // The factory's known configurations.
  virtual const AbstractModelRegistry& modelRegistry() const = 0;
  // Loads the tokenizer through the loader from the configuration's tokenizer directory.
  virtual Context _load(const ResolvedModelConfiguration& configuration,
                        const TokenizerLoader& tokenizerLoader, std::stop_token stop) const = 0;
  virtual Container _wrap(Context context) const = 0;

  ModelConfiguration configuration(const std::string& id) const {
    return modelRegistry().configuration(id);
  }
  bool contains(const std::string& id) const { return modelRegistry().contains(id); }

  // The directory road: a bare directory, nothing downloaded.
  Context load(const std::filesystem::path& directory, const TokenizerLoader& tokenizerLoader,
               std::stop_token stop = {}) const {
    return _load(ResolvedModelConfiguration(directory), tokenizerLoader, stop);
  }
  Container loadContainer(const std::filesystem::path& directory,
                          const TokenizerLoader& tokenizerLoader, std::stop_token stop = {}) const {
    return _wrap(load(directory, tokenizerLoader, stop));
  }

  // The repository road.
  Context load(const Downloader& downloader, const TokenizerLoader& tokenizerLoader,
               const ModelConfiguration& configuration, bool useLatest,
               const DownloadProgressHandler& progressHandler, std::stop_token stop = {}) const {
    return _load(resolve(configuration, downloader, useLatest, progressHandler, stop),
                 tokenizerLoader, stop);
  }
  Container loadContainer(const Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                          const ModelConfiguration& configuration, bool useLatest,
                          const DownloadProgressHandler& progressHandler,
                          std::stop_token stop = {}) const {
    return _wrap(
        load(downloader, tokenizerLoader, configuration, useLatest, progressHandler, stop));
  }
};

// A factory of ModelContext and ModelContainer, which wraps a context into a new container.
class StandardModelFactory
    : public GenericModelFactory<ModelContext, std::shared_ptr<ModelContainer>> {
 public:
  std::shared_ptr<ModelContainer> _wrap(ModelContext context) const override {
    return std::make_shared<ModelContainer>(std::move(context));
  }
};

}  // namespace VantrelCommon
