#include "VantrelCommon/lora/ModelAdapter.h"

#include <exception>

#include "VantrelCommon/generate/InferenceStatePreparation.h"

namespace VantrelCommon {

namespace {

// The report is not needed here: a failed preparation was logged, and the adapter operation's
// own outcome is what the caller gets.
void prepareAgain(LanguageModel& model) {
  (void)prepareInferenceState(model);
}

template <class Operation>
void changeThenPrepare(LanguageModel& model, Operation&& operation) {
  try {
    operation();
  } catch (...) {
    prepareAgain(model);
    throw;
  }
  prepareAgain(model);
}

}  // namespace

void loadAdapter(LanguageModel& model, const ModelAdapter& adapter) {
  changeThenPrepare(model, [&] { adapter.load(model); });
}

void fuseAdapter(LanguageModel& model, const ModelAdapter& adapter) {
  changeThenPrepare(model, [&] { adapter.fuse(model); });
}

void unloadAdapter(LanguageModel& model, const ModelAdapter& adapter) {
  adapter.unload(model);
  prepareAgain(model);
}

namespace detail {

// A failed load is followed by the caller's one unload and preparation, not a second one here.
void loadForPerform(LanguageModel& model, const ModelAdapter& adapter) {
  adapter.load(model);
  prepareAgain(model);
}

}  // namespace detail

}  // namespace VantrelCommon
