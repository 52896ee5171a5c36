// What a guided request costs besides its prompt and its tokens, on the real folders: the part
// paid once per loaded model (the vocabulary read for the grammar engine, the engine's tokenizer
// info with its compiler, the closing and whitespace biases) and the part paid per request (the
// schema's compilation, first and again, and the reserve estimate).
//   engine_GuidedSetup_bench [--model DIR]... [--rounds N] [--schema FILE]
// Without --model: the SmolLM2 and the Gemma 3 folder of setup. Without --schema: the schema
// scripts/run gives the Gemma folder and a small object schema.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "VantrelLLM/bench/support/BenchArguments.h"
#include "engine/GuidedPath.h"
#include "engine/TransformersTokenizerLoader.h"
#include "guided-generation/ClosingTokenBias.h"
#include "guided-generation/CompletionReserve.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/TokenizerVocabExtractor.h"
#include "guided-generation/WhitespaceTokenBias.h"

namespace {

namespace fs = std::filesystem;
using namespace VantrelCommon;
using namespace GuidedGeneration;
using Clock = std::chrono::steady_clock;

constexpr const char* kPerson = R"({"type": "object", "properties": {
    "name": {"type": "string", "maxLength": 20},
    "age": {"type": "integer", "minimum": 0, "maximum": 150}},
  "required": ["name", "age"], "additionalProperties": false})";

struct Options {
  std::vector<std::string> models;
  int rounds = 3;
  std::vector<std::string> schemas;
};

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  if (!file) throw std::invalid_argument("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(file), {});
}

Options parse(int argc, char** argv) {
  Options options;
  benchsupport::readArguments(argc, argv, [&](const std::string& name, auto value) {
    if (name == "--model") {
      options.models.push_back(value());
    } else if (name == "--rounds") {
      options.rounds = std::stoi(value());
    } else if (name == "--schema") {
      options.schemas.push_back(readFile(value()));
    } else {
      return false;
    }
    return true;
  });
  if (options.rounds < 1) throw std::invalid_argument("--rounds must be at least 1");
  if (options.models.empty()) options.models = {kModelFixtureDir, kGemmaFixtureDir};
  if (options.schemas.empty()) {
    options.schemas = {readFile(fs::path(kSourceDir) / "scripts/one-sentence.schema.json"),
                       kPerson};
  }
  return options;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Body>
double timed(Body&& body) {
  const auto start = Clock::now();
  body();
  return millisecondsSince(start);
}

// The once-per-model pieces one by one, each the median of the rounds.
void modelPieces(const ModelContext& context, int rounds) {
  std::vector<double> extract, info, closing, whitespace, whole;
  for (int r = 0; r < rounds; ++r) {
    TokenizerVocabExtractor::GrammarVocab vocab;
    extract.push_back(
        timed([&] { vocab = TokenizerVocabExtractor::extractForGrammar(*context.tokenizer); }));
    const auto ends = endTokenIDs(context.configuration, *context.tokenizer);
    const std::vector<std::int64_t> stops(ends.begin(), ends.end());
    info.push_back(timed([&] { GrammarTokenizer tokenizer(vocab, stops); }));
    closing.push_back(timed([&] { ClosingTokenBias::compute(*context.tokenizer, stops); }));
    whitespace.push_back(timed([&] { WhitespaceTokenBias::compute(*context.tokenizer); }));
    whole.push_back(timed([&] { engine::makeGuidedModel(context); }));
  }
  std::printf(
      "once per model: %.0f ms (vocabulary %.0f, tokenizer info and compiler %.0f, closing bias "
      "%.0f, whitespace bias %.0f)\n",
      median(whole), median(extract), median(info), median(closing), median(whitespace));
}

// Per request, as generateGuided pays it: the constraint and the reserve estimate. The first
// round of a schema compiles it; the later ones find it in the model's compiler.
void requestPieces(const ModelContext& context, const Options& options) {
  const auto guided = engine::makeGuidedModel(context);
  for (std::size_t s = 0; s < options.schemas.size(); ++s) {
    const std::string& schema = options.schemas[s];
    std::vector<double> again;
    double first = 0;
    for (int r = 0; r <= options.rounds; ++r) {
      const double ms = timed([&] {
        GrammarConstraint::fromJSONSchema(guided->grammarTokenizer, schema, true,
                                          context.tokenizer);
        CompletionReserve::estimate(schema, *context.tokenizer, 64);
      });
      if (r == 0) {
        first = ms;
      } else {
        again.push_back(ms);
      }
    }
    std::printf("per request, schema %zu: first %.1f ms, again %.2f ms (median of %d)\n", s + 1,
                first, median(again), options.rounds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto options = parse(argc, argv);
    for (const auto& model : options.models) {
      const auto loadStart = Clock::now();
      const auto container = VantrelLLM::LLMModelFactory::shared()->loadContainer(
          model, engine::TransformersTokenizerLoader());
      std::printf("Model: %s (loaded in %.0f ms)\n", model.c_str(), millisecondsSince(loadStart));
      container->perform([&](ModelContext& context) {
        modelPieces(context, options.rounds);
        requestPieces(context, options);
      });
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
