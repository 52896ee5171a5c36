// Grammar costs that need no model, over real vocabularies: building the engine's view of a
// vocabulary (once per loaded model), compiling each schema of the fuzz seeds (once per request),
// and the mask of every step while a valid document is written (per token, p50 and p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "guided-generation/GrammarConstraint.h"
#include "support/LibraryTokenizer.h"
#include "support/SchemaFixtures.h"

namespace {

using namespace GuidedGeneration;

std::shared_ptr<const GrammarTokenizer> grammarFor(const VantrelCommon::Tokenizer& tokenizer) {
  // A tokenizer without an end token gets id 0 as its stop, so the list always holds exactly one
  // id.
  const std::int64_t stops[] = {tokenizer.eosTokenId().value_or(0)};
  return std::make_shared<GrammarTokenizer>(TokenizerVocabExtractor::extractForGrammar(tokenizer),
                                            stops);
}

struct Vocabulary {
  std::shared_ptr<const VantrelCommon::Tokenizer> host;
  std::shared_ptr<const GrammarTokenizer> grammar;
};

// Loads each named tokenizer once per process, so that benchmarks of the same name share it. A
// failed load is stored too, as a null host, and later calls return null without another try. The
// returned pointers stay valid as names are added, since a std::map does not move its nodes.
const Vocabulary* vocabulary(const std::string& name) {
  static std::map<std::string, Vocabulary> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) {
    auto host = GuidedGeneration::testing::realTokenizer(name);
    it = loaded.emplace(name, Vocabulary{host, host ? grammarFor(*host) : nullptr}).first;
  }
  return it->second.host ? &it->second : nullptr;
}

// Loads the host before the loop, so that only the extraction and the building of the grammar
// tokenizer are timed.
void BM_GrammarTokenizer(benchmark::State& state, const std::string& name) {
  auto host = GuidedGeneration::testing::realTokenizer(name);
  if (!host) return state.SkipWithError("tokenizer fixtures not installed");
  for (auto _ : state) benchmark::DoNotOptimize(grammarFor(*host));
}

// The vocabulary and the schema's text are fetched before the loop; a pass times fromJSONSchema
// alone.
void BM_CompileSchema(benchmark::State& state, const std::string& name, const std::string& schema) {
  const Vocabulary* v = vocabulary(name);
  if (!v) return state.SkipWithError("tokenizer fixtures not installed");
  const std::string text = GuidedGeneration::testing::schemaNamed(schema);
  for (auto _ : state) {
    benchmark::DoNotOptimize(GrammarConstraint::fromJSONSchema(v->grammar, text, true, v->host));
  }
}

// Writes the schema's valid document token by token; the time is that of the masks alone.
void BM_MaskPerToken(benchmark::State& state, const std::string& name, const std::string& schema) {
  const Vocabulary* v = vocabulary(name);
  if (!v) return state.SkipWithError("tokenizer fixtures not installed");
  const std::string text = GuidedGeneration::testing::schemaNamed(schema);
  const auto tokens = v->host->encode(GuidedGeneration::testing::instanceNamed(schema), false);
  std::vector<double> micros;
  for (auto _ : state) {
    // Committing tokens moves a constraint forward, so each pass needs a fresh one; its
    // compilation stays out of the timing.
    state.PauseTiming();
    auto constraint = GrammarConstraint::fromJSONSchema(v->grammar, text, false, v->host);
    state.ResumeTiming();
    for (std::int64_t id : tokens) {
      // Each mask is clocked separately because the percentiles need single samples, which the
      // library's own timer does not give.
      const auto started = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(constraint->computeMask());
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
              .count());
      state.PauseTiming();
      // The next mask depends on this token, so the commit has to happen here, but untimed.
      constraint->commitToken(static_cast<std::int32_t>(id));
      state.ResumeTiming();
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 200 samples p50 reads index 100 and p99 index 198, the second largest.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<std::int64_t>(micros.size()));
}

// The lambda runs while statics are initialised; the constant exists only to give it a place.
// Registration is done by hand because the names combine vocabularies with a schema list known
// only at run time.
[[maybe_unused]] const bool registered = [] {
  for (const std::string name : {"llama3", "qwen3"}) {
    benchmark::RegisterBenchmark(("GrammarTokenizer/" + name).c_str(), BM_GrammarTokenizer, name)
        ->Unit(benchmark::kMillisecond);
    for (const auto& schema : GuidedGeneration::testing::schemaNames()) {
      benchmark::RegisterBenchmark(("CompileSchema/" + name + "/" + schema).c_str(),
                                   BM_CompileSchema, name, schema)
          ->Unit(benchmark::kMillisecond);
    }
    for (const std::string schema : {"invoice", "job-posting", "recipe"}) {
      benchmark::RegisterBenchmark(("MaskPerToken/" + name + "/" + schema).c_str(), BM_MaskPerToken,
                                   name, schema)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
