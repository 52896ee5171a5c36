/*
 * Assembles a loaded model's parts and leaves the model in evaluation mode.
 */
#include "VantrelCommon/load/ModelContext.h"

#include <utility>

namespace VantrelCommon {

ModelContext::ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
                           std::shared_ptr<const UserInputProcessor> processor,
                           std::shared_ptr<const Tokenizer> tokenizer)
    : configuration(std::move(configuration)),
      model(std::move(model)),
      processor(std::move(processor)),
      tokenizer(std::move(tokenizer)) {
  // The parameter was moved from and is null, so this-> is needed; the model must not be null.
  this->model->train(false);
}

}  // namespace VantrelCommon
