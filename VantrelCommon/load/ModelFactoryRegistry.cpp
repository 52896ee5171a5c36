/*
 * Loads a model by trying the installed factories one after another. Modules put trampolines into
 * a table by name; the registry keeps an ordered list of trampolines and turns it into factories
 * on request. Each load function wraps one factory call in a lambda and hands it to
 * withEachFactory, which decides whether a failure moves on to the next factory or ends the
 * search.
 */
#include "VantrelCommon/load/ModelFactoryRegistry.h"

#include <map>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "runtime/Cancellation.h"

namespace VantrelCommon {

namespace {

struct TrampolineTable {
  std::mutex lock;
  std::map<std::string, ModelFactoryTrampoline> byName;
};

// A function-local static is built on first use, so registrations made during static
// initialization in other source files find the table ready, whatever their order.
TrampolineTable& table() {
  static TrampolineTable t;
  return t;
}

// The trampoline of a qualified name, looked up on every call.
ModelFactoryTrampoline named(std::string name) {
  // Looking up late lets the registry be created before a module has registered. A name that is
  // not in the table yields null instead of an error.
  return [name = std::move(name)]() -> std::shared_ptr<const StandardModelFactory> {
    auto trampoline = ModelFactoryTrampolines::lookup(name);
    return trampoline ? trampoline() : nullptr;
  };
}

// Returns the first success. With two factories, a failure at i = 0 moves on, since 1 is not 2; a
// failure at i = 1 is rethrown, since 2 equals the size. Errors of earlier factories are dropped.
template <class Result, class Operation>
Result withEachFactory(std::stop_token stop, Operation&& operation) {
  // The list is a snapshot of shared pointers, so the registry's lock is not held during a long
  // load and the factories stay alive.
  auto factories = ModelFactoryRegistry::shared().modelFactories();
  // The loop has no bound of its own and relies on at least one element.
  if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
  for (std::size_t i = 0;; ++i) {
    try {
      return operation(*factories[i]);
    } catch (...) {
      // The token is checked too because a stopped load may fail with an ordinary error. It is
      // read only after a failure, so a finished load is still returned.
      if (i + 1 == factories.size() || runtime::isCancellation(std::current_exception()) ||
          stop.stop_requested()) {
        throw;
      }
    }
  }
}

}  // namespace

void ModelFactoryTrampolines::registerTrampoline(const std::string& name,
                                                 ModelFactoryTrampoline trampoline) {
  std::lock_guard guard(table().lock);
  // Registering a name again replaces the earlier trampoline.
  table().byName.insert_or_assign(name, std::move(trampoline));
}

ModelFactoryTrampoline ModelFactoryTrampolines::lookup(const std::string& name) {
  std::lock_guard guard(table().lock);
  auto it = table().byName.find(name);
  // The caller gets a copy and runs it after the table's lock is released.
  return it == table().byName.end() ? ModelFactoryTrampoline() : it->second;
}

// Order matters: a model that both factories can load goes to the first.
ModelFactoryRegistry::ModelFactoryRegistry()
    : trampolines_{named("VantrelVLM.TrampolineModelFactory"),
                   named("VantrelLLM.TrampolineModelFactory")} {}

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
  static ModelFactoryRegistry registry;
  return registry;
}

std::vector<std::shared_ptr<const StandardModelFactory>> ModelFactoryRegistry::modelFactories() {
  std::lock_guard guard(lock_);
  std::vector<std::shared_ptr<const StandardModelFactory>> factories;
  for (const auto& trampoline : trampolines_) {
    // Null means the module is not installed; skipping it keeps null pointers out of the result.
    if (auto factory = trampoline()) factories.push_back(std::move(factory));
  }
  return factories;
}

void ModelFactoryRegistry::addTrampoline(ModelFactoryTrampoline trampoline) {
  std::lock_guard guard(lock_);
  // Added trampolines come last, so they are tried only after the earlier factories fail.
  trampolines_.push_back(std::move(trampoline));
}

ModelContext loadModel(const std::filesystem::path& directory,
                       const TokenizerLoader& tokenizerLoader, std::stop_token stop) {
  return withEachFactory<ModelContext>(stop, [&](const StandardModelFactory& factory) {
    return factory.load(directory, tokenizerLoader, stop);
  });
}

std::shared_ptr<ModelContainer> loadModelContainer(const std::filesystem::path& directory,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   std::stop_token stop) {
  // The result type is named because it cannot be deduced from the arguments.
  return withEachFactory<std::shared_ptr<ModelContainer>>(
      stop, [&](const StandardModelFactory& factory) {
        return factory.loadContainer(directory, tokenizerLoader, stop);
      });
}

ModelContext loadModel(const Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const ModelConfiguration& configuration, bool useLatest,
                       const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  return withEachFactory<ModelContext>(stop, [&](const StandardModelFactory& factory) {
    return factory.load(downloader, tokenizerLoader, configuration, useLatest, progressHandler,
                        stop);
  });
}

std::shared_ptr<ModelContainer> loadModelContainer(const Downloader& downloader,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   const ModelConfiguration& configuration,
                                                   bool useLatest,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  return withEachFactory<std::shared_ptr<ModelContainer>>(
      stop, [&](const StandardModelFactory& factory) {
        return factory.loadContainer(downloader, tokenizerLoader, configuration, useLatest,
                                     progressHandler, stop);
      });
}

ModelContext loadModel(const Downloader& downloader, const TokenizerLoader& tokenizerLoader,
                       const std::string& id, const std::string& revision, bool useLatest,
                       const DownloadProgressHandler& progressHandler, std::stop_token stop) {
  // The temporary configuration lives until the load returns. It has no tokenizer source, so the
  // tokenizer is looked for with the model.
  return loadModel(downloader, tokenizerLoader, ModelConfiguration::fromId(id, revision), useLatest,
                   progressHandler, stop);
}

std::shared_ptr<ModelContainer> loadModelContainer(const Downloader& downloader,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   const std::string& id,
                                                   const std::string& revision, bool useLatest,
                                                   const DownloadProgressHandler& progressHandler,
                                                   std::stop_token stop) {
  return loadModelContainer(downloader, tokenizerLoader, ModelConfiguration::fromId(id, revision),
                            useLatest, progressHandler, stop);
}

}  // namespace VantrelCommon
