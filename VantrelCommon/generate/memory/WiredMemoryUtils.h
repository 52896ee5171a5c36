#pragma once

// Measuring what a generation wires: a real prefill of the model's caches with the generation's
// parameters, reading the framework's memory counters, so that a ticket can be sized from
// measurement. The counters are process-wide: work of other threads at the same time raises the
// measured peak.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

struct WiredMemoryMeasurement {
  std::int64_t weightBytes = 0;
  std::int64_t kvBytes = 0;
  std::int64_t workspaceBytes = 0;
  std::int64_t peakActiveBytes = 0;
  std::int64_t tokenCount = 0;
  std::int64_t prefillStepSize = 0;

  std::int64_t totalBytes() const {
    return std::max<std::int64_t>(weightBytes, 0) + std::max<std::int64_t>(kvBytes, 0) +
           std::max<std::int64_t>(workspaceBytes, 0);
  }
  bool operator==(const WiredMemoryMeasurement&) const = default;
};

struct ModelContext;
struct UserInput;

struct WiredMemoryUtils {
  // The measurement of a prompt of tokenCount tuning tokens of seedText (tokenCount is what the
  // measurement reports).
  static WiredMemoryMeasurement tune(const ModelContext& context, int tokenCount,
                                     const GenerateParameters& parameters,
                                     const std::string& seedText, bool resetPeakMemory);
  // The measurement of a prepared input.
  static WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context,
                                     const GenerateParameters& parameters, bool resetPeakMemory);
  // The measurement of user input, prepared by the context's input processor (whose errors pass
  // through).
  static WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                                     const GenerateParameters& parameters, bool resetPeakMemory);

  // Prefills the input into fresh caches of the model (its newCache with the parameters, checked
  // and converted as the parameters' cache plan says) and measures weights, caches, workspace
  // and the peak. Throws what the cache plan, the validation, the model's preparation and the
  // cache conversion throw. With resetPeakMemory the process's peak counter is reset first.
  static WiredMemoryMeasurement measure(LanguageModel& model, const LMInput& input,
                                        const GenerateParameters& parameters, bool resetPeakMemory);

  // n tokens: the seed's encoding, then two seeds', then three seeds' ... cut to n; an empty
  // encoding counts as one filler token (the end-of-sequence id, else the unknown id, else 0).
  static std::vector<std::int64_t> tuningTokens(const Tokenizer& tokenizer, int n,
                                                const std::string& seedText);
};

}  // namespace VantrelCommon
