#pragma once

// Rebuilding the state a model derives from its weights (its prepare() hook) after the weights
// change. A failing hook is logged and reported; the model load fails with it.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantrelCommon {

class BaseLanguageModel;

struct InferenceStatePreparationFailure {
  std::string modelType;  // the model's namespace-qualified class name
  std::exception_ptr error;
};

struct InferenceStatePreparationReport {
  std::vector<InferenceStatePreparationFailure> failures;  // at most one

  bool succeeded() const { return failures.empty(); }
  // Throws InferenceStatePreparationError for the first failure; nothing when it succeeded.
  void throwIfFailed() const;
};

// What() is "Failed to prepare inference state for <type>: <error>"; the hook's own error is
// kept in the failure.
class InferenceStatePreparationError : public std::runtime_error {
 public:
  explicit InferenceStatePreparationError(InferenceStatePreparationFailure failure);
  InferenceStatePreparationFailure failure;
};

// Runs the hook of a full language model (other models are skipped, with an empty report);
// never throws: a failure is logged at error level ("Vantrel", "inference-state") and reported.
[[nodiscard]] InferenceStatePreparationReport prepareInferenceState(BaseLanguageModel& model);

// Runs the hook, then evaluates every parameter array of the model, whatever the hook did; then
// throws InferenceStatePreparationError if the hook failed. Model loading calls this once the
// weights are in the model and lets the error fail the load.
InferenceStatePreparationReport materializeModelForInference(BaseLanguageModel& model);

}  // namespace VantrelCommon
