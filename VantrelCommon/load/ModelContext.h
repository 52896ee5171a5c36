#pragma once

#include <memory>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/UserInputProcessor.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

// Everything one loaded model needs. Copies share the model, processor and tokenizer; the
// configuration is copied. The model is not synchronized: after loading it is used through a
// ModelContainer.
struct ModelContext {
  // Switches the model out of training mode, then stores the four parts.
  ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
               std::shared_ptr<const UserInputProcessor> processor,
               std::shared_ptr<const Tokenizer> tokenizer);

  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<const UserInputProcessor> processor;
  std::shared_ptr<const Tokenizer> tokenizer;
};

}  // namespace VantrelCommon
