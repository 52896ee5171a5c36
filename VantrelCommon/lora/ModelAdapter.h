#pragma once

// What an adapter is for the engine, its errors, and the operations that apply one to a
// language model. They take no lock of their own: they change the model's layers in place on
// the caller's thread.

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;
  // Installs the adapter's layers and weights into the model.
  virtual void load(LanguageModel& model) const = 0;
  // Installs the adapter and merges it into the model's base weights.
  virtual void fuse(LanguageModel& model) const = 0;
  // Removes the adapter's layers, restoring plain layers.
  virtual void unload(LanguageModel& model) const = 0;
};

// A type name without a creator, or an adapter the reader refuses (the payload says why); or a
// model that takes no adapters. what() is the payload, or "incompatibleModelType".
class ModelAdapterError : public std::runtime_error {
 public:
  enum class Kind { unsupportedAdapterType, incompatibleModelType };

  static ModelAdapterError unsupportedAdapterType(std::string payload) {
    return ModelAdapterError(Kind::unsupportedAdapterType, std::move(payload));
  }
  static ModelAdapterError incompatibleModelType() {
    return ModelAdapterError(Kind::incompatibleModelType, "");
  }

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

 private:
  ModelAdapterError(Kind kind, std::string payload)
      : std::runtime_error(kind == Kind::incompatibleModelType ? "incompatibleModelType" : payload),
        kind_(kind),
        payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

// adapter.load(model), then the model's inference state prepared again whatever the outcome;
// the load's error is rethrown.
void loadAdapter(LanguageModel& model, const ModelAdapter& adapter);
// The same with adapter.fuse(model).
void fuseAdapter(LanguageModel& model, const ModelAdapter& adapter);
// adapter.unload(model), then the inference state prepared again.
void unloadAdapter(LanguageModel& model, const ModelAdapter& adapter);

// Runs body with the adapter loaded and unloads it afterwards in every outcome (a failed load
// skips the body); returns the body's value or rethrows the first error.
template <class Body>
std::invoke_result_t<Body> performWithAdapter(LanguageModel& model, const ModelAdapter& adapter,
                                              Body&& body);

namespace detail {
void loadForPerform(LanguageModel& model, const ModelAdapter& adapter);
}  // namespace detail

template <class Body>
std::invoke_result_t<Body> performWithAdapter(LanguageModel& model, const ModelAdapter& adapter,
                                              Body&& body) {
  struct Unload {
    LanguageModel& model;
    const ModelAdapter& adapter;
    ~Unload() { unloadAdapter(model, adapter); }
  } unload{model, adapter};
  detail::loadForPerform(model, adapter);
  return std::forward<Body>(body)();
}

}  // namespace VantrelCommon
