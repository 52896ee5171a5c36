// A bench command for a real model folder (default: the SmolLM2-135M-Instruct folder that
// scripts/setup converts): prefill tokens per second for a 512-token prompt, decode tokens per
// second over 128 greedy tokens, and peak memory, through the text-model factory, the
// architecture, the chunked prefill and the token iterator. The peer engine's figures on the
// same model (llama.cpp's llama-bench on the GGUF, /work/shared/bench/llama-cpp-anchor) are run
// and printed in the same invocation unless --no-anchor is given.
//
//   VantrelLLM_SmolLM2_bench [--model <folder>] [--prompt <tokens>] [--tokens <n>]
//                            [--anchor <path>] [--no-anchor]

#include <mlx/mlx.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "TestPaths.h"
#include "VantrelCommon/generate/TokenIterator.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelLLM;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string model = kModelFixtureDir;
  int promptTokens = 512;
  int decodeTokens = 128;
  std::string anchor = "/work/shared/bench/llama-cpp-anchor";
  bool runAnchor = true;
};

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double mebibytes(std::size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// A seeded prompt of ordinary token ids (no special tokens at the start of the vocabulary).
mx::array randomPrompt(int length, int vocabulary) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> id(100, vocabulary - 1);
  std::vector<std::int32_t> ids(length);
  for (auto& v : ids) v = id(random);
  return mx::array(ids.data(), {length}, mx::int32);
}

// Prefill of the whole prompt in one forward pass (the default step is 512), with the caches
// and the last position's logits evaluated.
double prefillTokensPerSecond(LanguageModel& model, const mx::array& prompt) {
  auto cache = model.newCache(std::nullopt);
  auto result = model.prepare(LMInput(prompt), cache, std::nullopt, PrefillParameters{});
  const auto start = Clock::now();
  const auto& rest = result.tokens().tokens;
  auto logits = model(mx::expand_dims(rest, 0), cache);
  auto last = mx::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), logits.shape(2)});
  std::vector<mx::array> outputs{last};
  for (const auto& c : cache) {
    for (auto& a : c->innerState()) outputs.push_back(a);
  }
  mx::eval(outputs);
  return prompt.shape(0) / seconds(start);
}

// Greedy decoding of n tokens after the chat prompt; end tokens do not stop it. The first
// token (which includes the prompt) is not timed.
double decodeTokensPerSecond(const ModelContext& context, int n) {
  auto prompt = context.processor->prepare(UserInput("Tell me about the history of Spain."));
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = n + 1;
  TokenIterator iterator(prompt.text.tokens, context.model, std::nullopt, parameters);
  iterator.next();
  const auto start = Clock::now();
  int produced = 0;
  while (iterator.next()) ++produced;
  return produced / seconds(start);
}

// llama-bench's JSON records as rows of threads, test and tokens per second; anything else is
// printed as it came.
void printAnchorOutput(const std::string& output) {
  const auto begin = output.find('[');
  const auto end = output.rfind(']');
  if (begin != std::string::npos && end != std::string::npos && begin < end) {
    try {
      const auto records = nlohmann::json::parse(output.substr(begin, end - begin + 1));
      std::printf("%-8s %14s %14s\n", "threads", "prefill tok/s", "decode tok/s");
      std::map<int, std::pair<double, double>> byThreads;
      for (const auto& r : records) {
        auto& row = byThreads[r.at("n_threads").get<int>()];
        (r.at("n_prompt").get<int>() > 0 ? row.first : row.second) = r.at("avg_ts").get<double>();
      }
      for (const auto& [threads, row] : byThreads) {
        std::printf("%-8d %14.2f %14.2f\n", threads, row.first, row.second);
      }
      return;
    } catch (const std::exception&) {
    }
  }
  std::cout << output;
}

void runAnchor(const Options& options) {
  std::cout << "\nPeer: llama.cpp llama-bench on SmolLM2-135M-Instruct.Q4_1.gguf, same prompt and "
               "token counts ("
            << options.anchor << ")\n"
            << std::flush;
  FILE* pipe = popen((options.anchor + " 2>/dev/null").c_str(), "r");
  if (!pipe) {
    std::cout << "(the peer's command could not be started)\n";
    return;
  }
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  printAnchorOutput(output);
  if (status != 0) std::cout << "(the peer's command ended with status " << status << ")\n";
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--model") {
      options.model = value();
    } else if (a == "--prompt") {
      options.promptTokens = std::stoi(value());
    } else if (a == "--tokens") {
      options.decodeTokens = std::stoi(value());
    } else if (a == "--anchor") {
      options.anchor = value();
    } else if (a == "--no-anchor") {
      options.runAnchor = false;
    } else {
      throw std::invalid_argument("unknown argument " + a);
    }
  }
  if (options.promptTokens < 1 || options.decodeTokens < 1) {
    throw std::invalid_argument("--prompt and --tokens must be at least 1");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto options = parse(argc, argv);
    const auto loadStart = Clock::now();
    const auto context =
        LLMModelFactory::shared()->load(options.model, test_support::LibraryTokenizerLoader());
    const double load = seconds(loadStart);
    const int vocabulary = static_cast<int>(
        (*context.model)(mx::array({0}, {1, 1}, mx::int32), std::nullopt).shape(2));

    std::printf("Model: %s (loaded in %.2f s)\n", options.model.c_str(), load);
    std::printf(
        "Threads: the CPU build of the array framework runs every operation on one thread and "
        "no thread count can be set yet, so the 1, 2 and all-thread (%u) rows are one "
        "measurement.\n",
        std::thread::hardware_concurrency());
    const double prefill =
        prefillTokensPerSecond(*context.model, randomPrompt(options.promptTokens, vocabulary));
    const double decode = decodeTokensPerSecond(context, options.decodeTokens);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-8s %14s %14s\n", "threads", "prefill tok/s", "decode tok/s");
    for (const char* threads : {"1", "2", "all"}) {
      std::printf("%-8s %14.2f %14.2f\n", threads, prefill, decode);
    }
    std::printf("prefill: %d-token prompt; decode: %d greedy tokens\n", options.promptTokens,
                options.decodeTokens);
    std::printf("peak memory: %.1f MiB (array framework), %.1f MiB (process resident)\n",
                mebibytes(mx::get_peak_memory()), static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (options.runAnchor) runAnchor(options);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
