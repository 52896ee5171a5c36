// A bench command for what the compressed KV caches cost in quality on a real model folder
// (default: the SmolLM2-135M-Instruct folder that scripts/setup converts). The plain cache
// decodes a chat answer greedily (end tokens held back so that the text goes on); every scheme
// then decodes the same tokens through the token iterator and its cache plan, the prompt
// compressed after its prefill and each decoded position appended compressed. Per scheme: the
// mean and largest KL divergence of its next-token distributions from the plain cache's, and
// how often both put the same token first, over the decoded positions.
//
//   VantrelLLM_CompressedKVCacheQuality_bench [--model <folder>] [--tokens <n>]
//                                             [--schemes <s1,s2,...>]

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "VantrelLLM/bench/support/BenchArguments.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelLLM;

namespace {

constexpr const char* kQuestion =
    "Write a long and detailed essay on the history of the Roman Empire, from the founding of "
    "Rome to the fall of Constantinople.";

struct Options {
  std::string model = kModelFixtureDir;
  int tokens = 256;
  std::vector<std::string> schemes = {"turbo4",   "turbo4v2", "turbo3", "turbo2",
                                      "turbo0v4", "turbo8v4", "varn",   "varn4"};
};

mx::array logProbabilities(const mx::array& logits) {
  auto x = mx::astype(logits, mx::float32);
  return x - mx::logsumexp(x, -1, true);
}

// What the plain cache gave at each sampled position: the log-probabilities [1, V], evaluated,
// and the token taken there.
struct Reference {
  std::vector<mx::array> logProbabilities;
  std::vector<int> tokens;
};

// Records the plain cache's distributions and keeps the end tokens from being chosen.
class ReferenceRecorder : public ValueLogitProcessor<ReferenceRecorder> {
 public:
  ReferenceRecorder(std::shared_ptr<Reference> reference, mx::array heldBack)
      : reference_(std::move(reference)), heldBack_(std::move(heldBack)) {}
  void prompt(const mx::array&) override {}
  mx::array process(const mx::array& logits) override {
    auto logp = logProbabilities(logits);
    mx::eval(logp);
    reference_->logProbabilities.push_back(logp);
    return mx::where(heldBack_, mx::array(-std::numeric_limits<float>::infinity()),
                     mx::astype(logits, mx::float32));
  }
  void didSample(const mx::array& token) override {
    reference_->tokens.push_back(
        static_cast<int>(mx::astype(mx::reshape(token, {-1}), mx::int64).item<std::int64_t>()));
  }

 private:
  std::shared_ptr<Reference> reference_;
  mx::array heldBack_;  // [V] bool: the end tokens
};

struct Comparison {
  std::vector<float> divergences;
  int agreements = 0;
};

// Compares each distribution with the plain cache's at the same position and forces the plain
// cache's token, so that both caches see the same text.
class ForcedComparison : public ValueLogitProcessor<ForcedComparison> {
 public:
  ForcedComparison(std::shared_ptr<const Reference> reference,
                   std::shared_ptr<Comparison> comparison)
      : reference_(std::move(reference)), comparison_(std::move(comparison)) {}
  void prompt(const mx::array&) override {}
  mx::array process(const mx::array& logits) override {
    const auto& logp = reference_->logProbabilities.at(position_);
    auto logq = logProbabilities(logits);
    auto divergence = mx::sum(mx::exp(logp) * (logp - logq));
    auto agree = mx::equal(mx::argmax(logp, -1), mx::argmax(logq, -1));
    mx::eval(divergence, agree);
    // The first position comes from the prefill, before anything is compressed.
    if (position_ > 0) {
      // Rounding can take a divergence of nothing a hair below zero.
      comparison_->divergences.push_back(std::max(divergence.item<float>(), 0.0f));
      if (mx::all(agree).item<bool>()) ++comparison_->agreements;
    }
    const int forced = reference_->tokens.at(position_);
    ++position_;
    const int vocabulary = logits.shape(-1);
    auto onlyForced =
        mx::where(mx::equal(mx::arange(vocabulary, mx::int32), mx::array(forced)), mx::array(0.0f),
                  mx::array(-std::numeric_limits<float>::infinity()));
    return mx::broadcast_to(onlyForced, logits.shape());
  }
  void didSample(const mx::array&) override {}

 private:
  std::shared_ptr<const Reference> reference_;
  std::shared_ptr<Comparison> comparison_;
  std::size_t position_ = 0;
};

struct Run {
  int compressedLayers = 0;
  int layers = 0;
};

// n decoded tokens after the prompt at temperature 0, with the scheme's cache plan.
Run decode(const ModelContext& context, const mx::array& prompt, int n,
           const std::optional<std::string>& scheme,
           GenerationComponents::LogitProcessorFactory processor) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = n;
  parameters.kvScheme = scheme;
  GenerationComponents components;
  components.logitProcessorFactory = std::move(processor);
  TokenIterator iterator(prompt, context.model, std::nullopt, parameters, components);
  while (iterator.next()) {
  }
  Run run;
  const auto& storage = *iterator.cacheStorage();
  run.layers = static_cast<int>(storage.cache().size());
  if (auto report = storage.plan().report(storage)) {
    run.compressedLayers = report->compressedLayerCount();
  }
  return run;
}

std::vector<std::string> splitSchemes(const std::string& text) {
  std::vector<std::string> schemes;
  std::stringstream stream(text);
  for (std::string scheme; std::getline(stream, scheme, ',');) {
    if (!scheme.empty()) schemes.push_back(scheme);
  }
  return schemes;
}

Options parse(int argc, char** argv) {
  Options options;
  benchsupport::readArguments(argc, argv, [&](const std::string& name, auto value) {
    if (name == "--model") {
      options.model = value();
    } else if (name == "--tokens") {
      options.tokens = std::stoi(value());
    } else if (name == "--schemes") {
      options.schemes = splitSchemes(value());
    } else {
      return false;
    }
    return true;
  });
  if (options.tokens < 2) throw std::invalid_argument("--tokens must be at least 2");
  if (options.schemes.empty()) throw std::invalid_argument("--schemes names no scheme");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto options = parse(argc, argv);
    const auto context =
        LLMModelFactory::shared()->load(options.model, test_support::LibraryTokenizerLoader());
    const auto prompt = context.processor->prepare(UserInput(kQuestion)).text.tokens;
    const int vocabulary = static_cast<int>(
        (*context.model)(mx::array({0}, {1, 1}, mx::int32), std::nullopt).shape(2));

    std::vector<bool> ends(vocabulary, false);
    for (const auto id : endTokenIDs(context.configuration, *context.tokenizer)) {
      if (id >= 0 && id < vocabulary) ends[id] = true;
    }
    std::vector<std::uint8_t> endFlags(ends.begin(), ends.end());
    const auto heldBack =
        mx::astype(mx::array(endFlags.data(), {vocabulary}, mx::uint8), mx::bool_);

    auto reference = std::make_shared<Reference>();
    decode(context, prompt, options.tokens, std::nullopt,
           [&] { return std::make_unique<ReferenceRecorder>(reference, heldBack); });
    std::vector<std::int64_t> text(reference->tokens.begin(), reference->tokens.end());

    std::printf("Model: %s\n", options.model.c_str());
    std::printf(
        "Text: a %d-token chat prompt, then %d tokens decoded greedily with the plain cache; "
        "every scheme decodes the same tokens, compared at the %d decoded positions\n",
        static_cast<int>(prompt.size()), options.tokens, options.tokens);
    std::printf(
        "Opening of the text: %s...\n\n",
        context.tokenizer
            ->decode(std::vector<std::int64_t>(
                         text.begin(), text.begin() + std::min<std::size_t>(text.size(), 40)),
                     true)
            .c_str());
    std::printf("%-10s %11s %12s %12s %11s\n", "scheme", "compressed", "mean KL", "max KL",
                "top-1 agree");
    for (const auto& scheme : options.schemes) {
      auto comparison = std::make_shared<Comparison>();
      const auto run = decode(context, prompt, options.tokens, scheme, [&] {
        return std::make_unique<ForcedComparison>(reference, comparison);
      });
      const auto& d = comparison->divergences;
      double sum = 0;
      for (float v : d) sum += v;
      const double mean = d.empty() ? 0 : sum / static_cast<double>(d.size());
      const float largest = d.empty() ? 0 : *std::max_element(d.begin(), d.end());
      const double agreement =
          d.empty() ? 0 : 100.0 * comparison->agreements / static_cast<double>(d.size());
      std::printf("%-10s %5d of %-2d %12.5f %12.5f %10.1f%%\n", scheme.c_str(),
                  run.compressedLayers, run.layers, mean, largest, agreement);
      std::fflush(stdout);
    }
    std::printf(
        "\nKL: sum over the vocabulary of p_plain * (log p_plain - log p_scheme), natural log; "
        "top-1 agree: positions where both caches rank the same token first\n");
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
