// Guided against free generation on the same model and prompt, as the service runs them: the
// decode rate of each path (free: the service's sampling; guided: greedy under the grammar mask,
// forced tokens included), the prompt time, the grammar set-up paid once per model and the schema
// compilation paid by the first request of a schema on the model, and the time of one grammar mask
// over the model's vocabulary.
//   engine_GuidedVsFree_bench [--model DIR] [--rounds N] [--tokens N] [--schema FILE]
// --schema: a JSON schema file instead of the built-in one, e.g. ForcedRuns.schema.json beside
// this file, whose long keys and constants the grammar forces token after token.

#include <mlx/memory.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "VantrelCommon/generate/Evaluate.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "VantrelLLM/bench/support/BenchArguments.h"
#include "engine/ChatInput.h"
#include "engine/FreeGeneration.h"
#include "engine/GuidedPath.h"
#include "engine/TransformersTokenizerLoader.h"
#include "guided-generation/GrammarConstraint.h"

namespace {

using namespace VantrelCommon;
using Clock = std::chrono::steady_clock;

constexpr const char* kSystem = "You answer with JSON.";
constexpr const char* kUser = "Alice is 31 years old and lives in Lyon.";
constexpr const char* kSchema = R"({"type": "object", "properties": {
    "name": {"type": "string", "maxLength": 20},
    "age": {"type": "integer", "minimum": 0, "maximum": 150},
    "city": {"type": "string", "maxLength": 30}},
  "required": ["name", "age", "city"], "additionalProperties": false})";

struct Options {
  std::string model = kModelFixtureDir;
  int rounds = 3;
  int tokens = 48;
  std::string schema = kSchema;
};

Options parse(int argc, char** argv) {
  Options options;
  benchsupport::readArguments(argc, argv, [&](const std::string& name, auto value) {
    if (name == "--model") {
      options.model = value();
    } else if (name == "--rounds") {
      options.rounds = std::stoi(value());
    } else if (name == "--tokens") {
      options.tokens = std::stoi(value());
    } else if (name == "--schema") {
      std::ifstream file(value());
      if (!file) throw std::invalid_argument("cannot read the --schema file");
      options.schema.assign(std::istreambuf_iterator<char>(file), {});
    } else {
      return false;
    }
    return true;
  });
  if (options.rounds < 1 || options.tokens < 1)
    throw std::invalid_argument("--rounds and --tokens must be at least 1");
  return options;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value below which the given fraction of the values lies (0.5: the median).
double quantile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

double median(std::vector<double> values) {
  return quantile(std::move(values), 0.5);
}

// Microseconds of each mask the grammar computes while the document is committed token by token
// as the model's tokenizer writes it.
std::vector<double> maskTimes(const ModelContext& context,
                              std::shared_ptr<const GuidedGeneration::GrammarTokenizer> grammar,
                              const std::string& schema, const std::string& document) {
  auto constraint = GuidedGeneration::GrammarConstraint::fromJSONSchema(std::move(grammar), schema,
                                                                        false, context.tokenizer);
  std::vector<double> times;
  const Tokenizer& tokenizer = *context.tokenizer;
  for (const std::int64_t id : tokenizer.encode(document, false)) {
    const auto start = Clock::now();
    constraint->computeMask();
    times.push_back(secondsSince(start) * 1e6);
    constraint->commitToken(static_cast<std::int32_t>(id));
  }
  return times;
}

struct Rounds {
  std::vector<double> tokens, promptSeconds, rate;
  void add(double generated, double prompt, double generate) {
    tokens.push_back(generated);
    promptSeconds.push_back(prompt);
    rate.push_back(generated / generate);
  }
  void print(const char* path) const {
    std::printf("%-8s %14.1f %12.2f %14.2f\n", path, median(tokens), median(promptSeconds),
                median(rate));
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto options = parse(argc, argv);
    const auto loadStart = Clock::now();
    const auto container = VantrelLLM::LLMModelFactory::shared()->loadContainer(
        options.model, engine::TransformersTokenizerLoader());
    std::printf("Model: %s (loaded in %.2f s)\n", options.model.c_str(), secondsSince(loadStart));

    container->perform([&](ModelContext& context) {
      const LMInput input = engine::chatInput(context, kSystem, kUser);
      const auto promptTokens = static_cast<std::int64_t>(input.text.tokens.size());
      const PrefillParameters prefill{.stepSize = 2048};

      Rounds free;
      for (int r = 0; r < options.rounds; ++r) {
        auto stream = generate(input, std::nullopt, std::nullopt,
                               engine::freeGenerationParameters(options.tokens, prefill), context);
        for (auto& event : stream.collect()) {
          if (auto info = event.info()) {
            free.add(static_cast<double>(info->generationTokenCount), info->promptTime,
                     info->generateTime);
          }
        }
      }

      const auto setUpStart = Clock::now();
      const auto guidedModel = engine::makeGuidedModel(context);
      const auto& grammarTokenizer = guidedModel->grammarTokenizer;
      const double setUp = secondsSince(setUpStart);
      std::vector<double> compile;
      for (int r = 0; r < options.rounds; ++r) {
        const auto start = Clock::now();
        GuidedGeneration::GrammarConstraint::fromJSONSchema(grammarTokenizer, options.schema, true,
                                                            context.tokenizer);
        compile.push_back(secondsSince(start) * 1000);
      }

      Rounds guided;
      std::vector<double> masks;
      for (int r = 0; r < options.rounds; ++r) {
        const auto outcome = engine::generateGuided(context, *guidedModel, input,
                                                    {.jsonSchema = options.schema,
                                                     .maxOutputTokens = options.tokens,
                                                     .promptTokens = promptTokens,
                                                     .prefill = prefill},
                                                    [](const auto&) {}, {});
        guided.add(static_cast<double>(outcome.outputTokens), outcome.promptSeconds,
                   outcome.generateSeconds);
        const auto times = maskTimes(context, grammarTokenizer, options.schema, outcome.text);
        masks.insert(masks.end(), times.begin(), times.end());
      }

      std::printf("prompt: %lld tokens; %d rounds per path, at most %d output tokens; medians\n",
                  static_cast<long long>(promptTokens), options.rounds, options.tokens);
      std::printf("%-8s %14s %12s %14s\n", "path", "output tokens", "prompt s", "decode tok/s");
      free.print("free");
      guided.print("guided");
      // Forced tokens count as generated ones: they are text of the answer.
      std::printf("guided time per generated token: %.2f x free's (goal at most 1.10)\n",
                  median(free.rate) / median(guided.rate));
      // Later rounds find the schema's grammar compiled in the model's compiler.
      std::printf(
          "grammar set-up (once per model): %.2f s; schema compile (first request): %.1f ms, "
          "(later ones): %.2f ms\n",
          setUp, compile.front(),
          compile.size() > 1 ? median(std::vector<double>(compile.begin() + 1, compile.end()))
                             : compile.front());
      std::printf(
          "mask per token over the vocabulary of %d: p50 %.0f us, p99 %.0f us (%zu masks)\n",
          grammarTokenizer->vocabSize(), quantile(masks, 0.5), quantile(masks, 0.99), masks.size());
    });
    std::printf("peak memory: %.1f MiB (array framework)\n",
                static_cast<double>(mlx::core::get_peak_memory()) / (1024.0 * 1024.0));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
