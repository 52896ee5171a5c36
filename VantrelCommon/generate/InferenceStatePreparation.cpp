/*
 * Runs a model's prepare() hook and turns whatever it throws into a report, so that loading can
 * still evaluate the weights before the failure is thrown on.
 */
#include "VantrelCommon/generate/InferenceStatePreparation.h"

#include <mlx/transforms.h>

#include "VantrelCommon/model/LanguageModel.h"
#include "logging/Logger.h"
#include "runtime/ErrorDescription.h"

namespace VantrelCommon {

namespace {

const logging::Logger& logger() {
  static const logging::Logger instance("Vantrel", "inference-state");
  return instance;
}

}  // namespace

// The base class is initialised first, so the message is built from the parameter before the
// member takes it over by move.
InferenceStatePreparationError::InferenceStatePreparationError(
    InferenceStatePreparationFailure failure)
    : std::runtime_error("Failed to prepare inference state for " + failure.modelType + ": " +
                         runtime::errorDescription(failure.error)),
      failure(std::move(failure)) {}

void InferenceStatePreparationReport::throwIfFailed() const {
  if (!failures.empty()) throw InferenceStatePreparationError(failures.front());
}

InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model) {
  auto* languageModel = dynamic_cast<LanguageModel*>(&model);
  // A model of another kind yields an empty report, which counts as success.
  if (languageModel == nullptr) return {};
  try {
    languageModel->prepare();
    return {};
  } catch (...) {
    InferenceStatePreparationFailure failure{model.typeName(), std::current_exception()};
    logger().error("Failed to prepare inference state for {}: {}", failure.modelType,
                   runtime::errorDescription(failure.error));
    return {{std::move(failure)}};
  }
}

InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model) {
  auto report = prepareInferenceState(model);
  std::vector<mlx::core::array> arrays;
  for (auto& [path, array] : model.parameters().flattened()) arrays.push_back(std::move(array));
  mlx::core::eval(arrays);
  // Thrown only after the evaluation, so a report that is returned holds no failure.
  report.throwIfFailed();
  return report;
}

}  // namespace VantrelCommon
