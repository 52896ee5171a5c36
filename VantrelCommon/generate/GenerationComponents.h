#pragma once

// The caller's additions to a generation without changing its parameters: an extra logit
// processor built fresh for every generation and an extra check of the parameters before it
// starts. Appending composes: what is appended runs after what is already there. Copies share
// the closures' captured state only where the closures themselves share it.

#include <functional>
#include <memory>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/sampling/LogitProcessor.h"

namespace VantrelCommon {

class ThinkingBudgetConfiguration;
struct ThinkingBudgetDiagnostic;
struct ReasoningConfig;
class Tokenizer;

struct GenerationComponents {
  using LogitProcessorFactory = std::function<std::unique_ptr<LogitProcessor>()>;
  using ParameterValidator = std::function<void(const GenerateParameters&)>;

  // Each may be empty (absent). Called from the generation's thread.
  LogitProcessorFactory logitProcessorFactory;
  ParameterValidator parameterValidator;

  // A new value whose factory calls the present one first and then `factory`, chaining the two
  // processors in that order (or just `factory` when none is present).
  GenerationComponents appendingLogitProcessor(LogitProcessorFactory factory) const;
  // A new value whose validator runs the present one first; its error ends validation.
  GenerationComponents appendingParameterValidator(ParameterValidator validator) const;

  // Runs the validator, if any; its error propagates unchanged.
  void validate(const GenerateParameters& parameters) const;
  // The processor of one generation: the parameters' penalties, then the factory's processor,
  // chained when both exist; null when neither does.
  std::unique_ptr<LogitProcessor> logitProcessor(const GenerateParameters& parameters) const;

  // A new value with the thinking budget attached (defined with it, ThinkingBudget.cpp): a
  // validator refusing a token limit below what the budget, the transition and the answer
  // reserve need, and a factory giving each generation a fresh ThinkingBudgetProcessor over one
  // plan. Throws ThinkingBudgetError for a plan that cannot be built or a requirement that
  // overflows.
  GenerationComponents applyingThinkingBudget(
      const ThinkingBudgetConfiguration& configuration, const ReasoningConfig& reasoning,
      std::shared_ptr<const Tokenizer> tokenizer,
      std::function<void(const ThinkingBudgetDiagnostic&)> diagnosticHandler = nullptr) const;
};

}  // namespace VantrelCommon
