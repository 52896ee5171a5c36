#pragma once

// Loading multi-token-prediction drafters like models, from a folder with a config.json and
// safetensors weights but no tokenizer, input processor or chat conventions: the loaded drafter
// with its configuration, the container that serializes access to it, the registry of drafter
// types (empty until a module that provides drafters registers them), the registry of known
// drafter repositories and the factory. Every loading road of the generic model factory works
// for drafters.

#include <memory>
#include <stop_token>
#include <utility>

#include "VantrelCommon/generate/SerialAccessContainer.h"
#include "VantrelCommon/generate/iterators/MTPDrafter.h"
#include "VantrelCommon/load/AbstractModelRegistry.h"
#include "VantrelCommon/load/GenericModelFactory.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/ModelTypeRegistry.h"

namespace VantrelCommon {

struct MTPDrafterContext {
  MTPDrafterContext(ModelConfiguration configuration, std::shared_ptr<MTPDrafterModel> model)
      : configuration(std::move(configuration)), model(std::move(model)) {}

  ModelConfiguration configuration;
  std::shared_ptr<MTPDrafterModel> model;
};

// One drafter context behind a lock that serves callers first in, first out. Safe to share
// between threads; not reentrant (a body must not call its own container).
class MTPDrafterContainer {
 public:
  explicit MTPDrafterContainer(MTPDrafterContext context) : context_(std::move(context)) {}
  MTPDrafterContainer(const MTPDrafterContainer&) = delete;
  MTPDrafterContainer& operator=(const MTPDrafterContainer&) = delete;

  // A copy taken under the lock.
  ModelConfiguration configuration() {
    return context_.read([](MTPDrafterContext& copy) { return copy.configuration; });
  }
  // Runs body with a copy of the context, one body at a time in arrival order; returns or
  // rethrows what it gives.
  template <class Body>
  auto perform(Body&& body) {
    return context_.read(body);
  }

 private:
  SerialAccessContainer<MTPDrafterContext> context_;
};

struct MTPDrafterTypeRegistry {
  // Created empty on first use.
  static ModelTypeRegistry<MTPDrafterModel>& shared();
};

class MTPDrafterRegistry : public AbstractModelRegistry {
 public:
  using AbstractModelRegistry::AbstractModelRegistry;

  static const ModelConfiguration& gemma4_26B_assistant_bf16();
  static const ModelConfiguration& gemma4_31B_assistant_bf16();
  // The two configurations above, in that order.
  static MTPDrafterRegistry& shared();
};

class MTPDrafterModelFactory
    : public GenericModelFactory<MTPDrafterContext, std::shared_ptr<MTPDrafterContainer>> {
 public:
  MTPDrafterModelFactory(ModelTypeRegistry<MTPDrafterModel>& typeRegistry,
                         const AbstractModelRegistry& modelRegistry)
      : typeRegistry_(typeRegistry), modelRegistry_(modelRegistry) {}

  // Over the shared drafter type registry and the shared drafter registry.
  static const MTPDrafterModelFactory& shared();

  const AbstractModelRegistry& modelRegistry() const override { return modelRegistry_; }
  ModelTypeRegistry<MTPDrafterModel>& typeRegistry() const { return typeRegistry_; }

  // Reads and decodes config.json (ModelFactoryError configurationFileError or
  // configurationDecodingError), creates the drafter of its model_type (unsupportedModelType
  // when no drafter type serves it) and loads its weights; the tokenizer loader is not used.
  // The context's configuration names the model directory.
  MTPDrafterContext _load(const ResolvedModelConfiguration& configuration,
                          const TokenizerLoader& tokenizerLoader,
                          std::stop_token stop) const override;
  std::shared_ptr<MTPDrafterContainer> _wrap(MTPDrafterContext context) const override {
    return std::make_shared<MTPDrafterContainer>(std::move(context));
  }

 private:
  ModelTypeRegistry<MTPDrafterModel>& typeRegistry_;
  const AbstractModelRegistry& modelRegistry_;
};

}  // namespace VantrelCommon
