/*
 * Builds composed closures by value: each append copies the struct, wraps the present closure and
 * the new one together, and leaves the original untouched. No closure runs while appending;
 * validate() and logitProcessor() call them later, and chain() joins the processors that come out,
 * taking null as absent.
 */
#include "VantrelCommon/generate/GenerationComponents.h"

#include <utility>
#include <vector>

#include "VantrelCommon/generate/sampling/Penalties.h"

namespace VantrelCommon {

namespace {

// Two nulls give null, because the first test hands back `second` unchecked; a lone processor
// comes back unwrapped.
std::unique_ptr<LogitProcessor> chain(std::unique_ptr<LogitProcessor> first,
                                      std::unique_ptr<LogitProcessor> second) {
  if (!first) return second;
  if (!second) return first;
  // Filled by push_back because an initializer list would copy its elements, which unique_ptr
  // forbids.
  std::vector<std::unique_ptr<LogitProcessor>> processors;
  processors.push_back(std::move(first));
  processors.push_back(std::move(second));
  return std::make_unique<ChainedLogitProcessor>(std::move(processors));
}

}  // namespace

GenerationComponents GenerationComponents::appendingLogitProcessor(
    LogitProcessorFactory factory) const {
  GenerationComponents out = *this;
  if (!logitProcessorFactory) {
    out.logitProcessorFactory = std::move(factory);
  } else {
    out.logitProcessorFactory = [earlier = logitProcessorFactory, factory = std::move(factory)] {
      // A statement of its own fixes the order; as two arguments of one call, the factories could
      // run in either order.
      auto first = earlier();
      return chain(std::move(first), factory());
    };
  }
  return out;
}

GenerationComponents GenerationComponents::appendingParameterValidator(
    ParameterValidator validator) const {
  GenerationComponents out = *this;
  if (!parameterValidator) {
    out.parameterValidator = std::move(validator);
  } else {
    out.parameterValidator = [earlier = parameterValidator,
                              validator = std::move(validator)](const GenerateParameters& p) {
      earlier(p);
      validator(p);
    };
  }
  return out;
}

void GenerationComponents::validate(const GenerateParameters& parameters) const {
  if (parameterValidator) parameterValidator(parameters);
}

std::unique_ptr<LogitProcessor> GenerationComponents::logitProcessor(
    const GenerateParameters& parameters) const {
  std::unique_ptr<LogitProcessor> penalties;
  if (auto own = parameters.processor()) penalties = std::make_unique<PenaltyProcessor>(*own);
  std::unique_ptr<LogitProcessor> added;
  // The factory may return null, and chain() then yields the penalties alone.
  if (logitProcessorFactory) added = logitProcessorFactory();
  return chain(std::move(penalties), std::move(added));
}

}  // namespace VantrelCommon
