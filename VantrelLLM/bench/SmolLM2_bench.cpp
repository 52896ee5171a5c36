// A bench command for a real model folder (default: the SmolLM2-135M-Instruct folder that
// scripts/setup converts): prefill tokens per second for a 512-token prompt, decode tokens per
// second over 128 greedy tokens, and peak memory, through the text-model factory, the
// architecture, the chunked prefill and the token iterator, at 1, 2 and all threads of the CPU
// kernels' worker team. Beside them, measured in the same invocation: the bytes of weights a
// decode step reads per second against the machine's read bandwidth (membw, built from
// tools/membw.c of the shared folder beside the project unless --membw names a binary), the
// operations of one decode step, which tiny test folders (model types and their variants) decode
// through the fused attention and feed-forward blocks, and the peer engine's figures on the same
// model (llama.cpp's llama-bench on the GGUF, bench/llama-cpp-anchor of the shared folder) with the
// ratios, unless --no-anchor is given. --gguf names the GGUF the peer runs on (default: the
// anchor's own, the SmolLM2 file); --gemma measures the real Gemma 3 270M folder that setup
// converts and has the peer run on its GGUF.
//
// --profile shows instead where one decode step's time goes, at 1 thread and at all: graph
// building, each kind of kernel, the fused blocks' own work between their kernels (norms,
// rotations, cache writes), the rest of the evaluation (the framework's operations and
// scheduling between kernels), the worker team's jobs and the threads' waiting in them, and
// how often the pipelined decode loop moves the caches' storage (a copy instead of a write in
// place). --quality measures what the integer route of the quantized products costs in
// next-token quality against the exact route over --positions positions (default 512): top-1
// agreement and the mean and largest KL divergence of the next-token distributions, on the route
// in force (the default one, or ORLET_CPU_PRODUCTS=integer for every width the kernels take); it
// says so instead when no product of the model takes the integer route there.
//
//   VantrelLLM_SmolLM2_bench [--model <folder>] [--gguf <file>] [--gemma] [--prompt <tokens>]
//                            [--tokens <n>] [--threads 1,2,8] [--repeats <n>] [--membw <binary>]
//                            [--anchor <path>] [--anchor-limit <seconds>] [--no-anchor]
//                            [--profile] [--quality] [--positions <n>]

#include <mlx/mlx.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/bench/support/BenchArguments.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/ProductDrivers.h"
#include "cpu-kernels/Profile.h"
#include "cpu-kernels/WorkerTeam.h"
#include "json/Parse.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"
#include "test-support/LibraryTokenizer.h"
#include "test-support/SpeedFigures.h"

using namespace VantrelLLM;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string model = kModelFixtureDir;
  std::string gguf;  // empty: the anchor's default model (the SmolLM2 GGUF)
  int promptTokens = 512;
  int decodeTokens = 128;
  std::vector<int> threads;
  int repeats = 3;
  std::string membw;
  std::string anchor = test_support::kPeerAnchor;
  int anchorLimit = 600;
  bool runAnchor = true;
  bool profile = false;
  bool quality = false;
  int positions = 512;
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

void evalWithCaches(const mx::array& last, const KVCacheList& cache) {
  std::vector<mx::array> outputs{last};
  for (const auto& c : cache) {
    for (auto& a : c->innerState()) outputs.push_back(a);
  }
  mx::eval(outputs);
}

mx::array lastPosition(const mx::array& logits) {
  return mx::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), logits.shape(2)});
}

// Prefill of the whole prompt: the model's own prefill (the default step is 512; a model may
// chunk it further, as Gemma 3 does within its sliding window), then one forward pass of what
// it leaves, with the caches and the last position's logits evaluated.
double prefillTokensPerSecond(LanguageModel& model, const mx::array& prompt) {
  auto cache = model.newCache(std::nullopt);
  const auto start = Clock::now();
  auto result = model.prepare(LMInput(prompt), cache, std::nullopt, PrefillParameters{});
  const auto& rest = result.tokens().tokens;
  evalWithCaches(lastPosition(model(mx::expand_dims(rest, 0), cache)), cache);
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

// The operations of one decode step's graph (views included) by name, after a short prompt and
// a first step (which may grow the caches' storage, as Gemma 3's rotating caches do).
std::map<std::string, int> decodeStepOperations(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(model(mx::array({1, 2, 3, 4}, {1, 4}, mx::int32), cache), cache);
  evalWithCaches(model(mx::array({5}, {1, 1}, mx::int32), cache), cache);
  mx::array logits = model(mx::array({6}, {1, 1}, mx::int32), cache);
  auto counts = test_support::operationCounts(logits);
  evalWithCaches(logits, cache);
  return counts;
}

// The tiny test folders (one per model type and variant) by the fused blocks their decode steps
// take (one step after a short prompt, read from the primitives of its graph): "attention and
// feed-forward", "feed-forward", "attention" or "composed", each with its folders.
std::map<std::string, std::set<std::string>> fusedArchitectures() {
  std::map<std::string, std::set<std::string>> kinds;
  const auto fixtures = std::filesystem::path(kSourceDir) / "VantrelLLM/tests/fixtures";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures, error)) {
    const auto folder = entry.path();
    if (!std::filesystem::exists(folder / "config.json") ||
        !std::filesystem::exists(folder / "model.safetensors"))
      continue;
    std::map<std::string, int> counts;
    try {
      const auto text = json::readFile(folder / "config.json", 1 << 20);
      const auto base = BaseConfiguration::fromJSON(text);
      auto model = LLMTypeRegistry::shared().createModel(text, base.modelType);
      loadWeights(folder, *model, base.quantization(), base.perLayerQuantization(),
                  WeightFileSelection::automatic);
      model->train(false);
      counts = decodeStepOperations(*model);
    } catch (const std::exception&) {
      // A folder of another kind (an adapter, a vision tower) is no text decoder to list.
      continue;
    }
    const bool attention = counts.contains("CpuAttentionBlock");
    const bool feedForward = counts.contains("CpuGatedMLPBlock");
    kinds[attention && feedForward ? "attention and feed-forward"
          : feedForward            ? "feed-forward"
          : attention              ? "attention"
                                   : "composed"]
        .insert(folder.filename().string());
  }
  return kinds;
}

// Bytes of parameters a decode step reads: every one of them once (the tied embedding table is
// the output head, also where the head holds the embedding's own arrays), in the type it is
// stored in; for a quantized table, the scales and biases its products read (a half-precision
// copy of them, where it has one) in place of those its rows are looked up with.
std::int64_t decodeStepBytes(LanguageModel& model) {
  std::int64_t bytes = 0;
  std::set<std::uintptr_t> seen;
  auto count = [&](const mx::array& a) {
    if (seen.insert(a.id()).second) bytes += static_cast<std::int64_t>(a.nbytes());
  };
  for (const auto& [key, module] : model.leafModules().flattened()) {
    const auto* table = dynamic_cast<const nn::QuantizedEmbedding*>(module.get());
    if (table == nullptr) continue;
    const auto [scales, biases] = table->productOperands();
    count(scales);
    if (biases) count(*biases);
    // The rows' own scales and biases: one row of each a step.
    seen.insert(table->scales.id());
    if (table->biases) seen.insert(table->biases->id());
  }
  for (const auto& [key, a] : model.parameters().flattened()) count(a);
  return bytes;
}

// One decode step's time by where it goes: steps after a short prompt, each built and then
// evaluated on its own (so that building and evaluation do not overlap).
struct StepProfile {
  int threads = 1;
  int steps = 0;
  double build = 0;  // seconds in all
  double evaluation = 0;
  cpu_kernels::ProfileTotals kernels;
};

StepProfile profileDecode(LanguageModel& model, int threads, int steps) {
  cpu_kernels::WorkerTeam::shared().setThreads(threads);
  auto cache = model.newCache(std::nullopt);
  mx::array token = mx::array({1, 2, 3, 4, 5, 6, 7, 8}, {1, 8}, mx::int32);
  auto nextToken = [&](const mx::array& logits) {
    return mx::reshape(mx::argmax(lastPosition(logits), -1), {1, 1});
  };
  for (int i = 0; i < 8; ++i) {
    token = nextToken(model(token, cache));
    evalWithCaches(token, cache);
  }
  StepProfile p;
  p.threads = threads;
  p.steps = steps;
  cpu_kernels::profile::enable(true);
  for (int i = 0; i < steps; ++i) {
    const auto start = Clock::now();
    mx::array next = nextToken(model(token, cache));
    const auto built = Clock::now();
    evalWithCaches(next, cache);
    p.build += std::chrono::duration<double>(built - start).count();
    p.evaluation += seconds(built);
    token = next;
  }
  p.kernels = cpu_kernels::profile::totals();
  cpu_kernels::profile::enable(false);
  return p;
}

// Steps of the pipelined decode loop (the token iterator's) after which some cache's storage
// is not where it was: the step wrote a copy instead of the storage in place.
std::pair<int, int> storageMoves(const ModelContext& context, int n) {
  auto prompt = context.processor->prepare(UserInput("Tell me about the history of Spain."));
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = n + 1;
  TokenIterator iterator(prompt.text.tokens, context.model, std::nullopt, parameters);
  auto where = [&] {
    std::vector<const void*> out;
    for (const auto& c : iterator.cacheStorage()->cache()) {
      for (auto& a : c->innerState()) out.push_back(a.data<void>());
    }
    return out;
  };
  iterator.next();
  auto before = where();
  int moved = 0, steps = 0;
  while (iterator.next()) {
    auto now = where();
    if (now != before) ++moved;
    ++steps;
    before = std::move(now);
  }
  return {moved, steps};
}

void printProfiles(const std::vector<StepProfile>& profiles, std::pair<int, int> moves) {
  std::printf("\nOne decode step (ms, mean of %d steps, each built, then evaluated)\n",
              profiles.front().steps);
  std::printf("%-58s", "");
  for (const auto& p : profiles) std::printf(" %9d thr", p.threads);
  std::printf("\n");
  auto row = [&](const char* name, auto value) {
    std::printf("%-58s", name);
    for (const auto& p : profiles) std::printf(" %13.3f", 1e3 * value(p) / p.steps);
    std::printf("\n");
  };
  row("graph building (the forward pass and sampling, lazily)",
      [](const StepProfile& p) { return p.build; });
  row("evaluation", [](const StepProfile& p) { return p.evaluation; });
  constexpr int kinds = static_cast<int>(cpu_kernels::ProfileKind::count);
  for (int k = 0; k < kinds; ++k) {
    const std::string name =
        std::string("  ") + cpu_kernels::profileKindName(static_cast<cpu_kernels::ProfileKind>(k));
    row(name.c_str(), [k](const StepProfile& p) { return p.kernels.seconds[k]; });
  }
  row("  the rest: the framework's operations and scheduling", [](const StepProfile& p) {
    double kernels = 0;
    for (double s : p.kernels.seconds) kernels += s;
    return p.evaluation - kernels;
  });
  std::printf("%-58s", "worker team: jobs per step");
  for (const auto& p : profiles)
    std::printf(" %13.1f", static_cast<double>(p.kernels.jobs) / p.steps);
  std::printf("\n");
  row("  the jobs' wall time", [](const StepProfile& p) { return p.kernels.jobSeconds; });
  row("  threads in tasks (summed over the threads)",
      [](const StepProfile& p) { return p.kernels.taskSeconds; });
  row("  threads waiting at the jobs' ends (summed over threads)",
      [](const StepProfile& p) { return p.kernels.threadSeconds - p.kernels.taskSeconds; });
  std::printf("pipelined decode: the caches' storage moved (copied) after %d of %d steps\n",
              moves.first, moves.second);
}

// The code widths of the model's quantized products that take the integer route on the route
// in force (ORLET_CPU_PRODUCTS's, or the default one) with the active set: none where the set has
// no integer products, or where that route takes none of the model's widths.
std::set<int> integerRouteWidths(LanguageModel& model) {
  const auto& table = cpu_kernels::activeKernels();
  std::set<int> widths;
  for (const auto& [key, module] : model.leafModules().flattened()) {
    const auto* layer = dynamic_cast<const nn::Quantized*>(module.get());
    if (layer == nullptr || layer->mode() != nn::QuantizationMode::Affine) continue;
    int K = 0;
    if (const auto* linear = dynamic_cast<const nn::QuantizedLinear*>(module.get())) {
      K = linear->shape().second;
    } else if (const auto* embedding = dynamic_cast<const nn::QuantizedEmbedding*>(module.get())) {
      K = embedding->weight.shape(1) * 32 / layer->bits();
    }
    cpu_kernels::QuantizedMatrix w;
    w.bits = layer->bits();
    w.groupSize = layer->groupSize();
    if (cpu_kernels::integerRoute(table, w, K)) widths.insert(w.bits);
  }
  return widths;
}

// Next-token quality of the integer route (the products `route` takes it for) against the exact
// one: both caches fed the same tokens one position at a time (the prompt's, then the exact
// route's greedy choices).
struct RouteQuality {
  int positions = 0;
  int agreements = 0;
  double meanKL = 0;
  double maxKL = 0;
};

RouteQuality routeQuality(const ModelContext& context, int positions,
                          cpu_kernels::ProductRoute route) {
  LanguageModel& model = *context.model;
  auto prompt = context.processor->prepare(UserInput("Tell me about the history of Spain."));
  const mx::array promptTokens = mx::astype(prompt.text.tokens, mx::int32);
  mx::eval(promptTokens);
  const std::vector<std::int32_t> given(promptTokens.data<std::int32_t>(),
                                        promptTokens.data<std::int32_t>() + promptTokens.size());
  auto exactCache = model.newCache(std::nullopt), integerCache = model.newCache(std::nullopt);
  auto logProbabilities = [&](const mx::array& token, const KVCacheList& cache) {
    mx::array logits = mx::astype(mx::reshape(model(token, cache), {-1}), mx::float32);
    logits = mx::subtract(logits, mx::logsumexp(logits));
    evalWithCaches(logits, cache);
    return logits;
  };
  RouteQuality q;
  std::int32_t token = given.front();
  double klSum = 0;
  for (int i = 0; i < positions; ++i) {
    const mx::array input = mx::array({token}, {1, 1}, mx::int32);
    cpu_kernels::setProductRoute(cpu_kernels::ProductRoute::exact);
    const mx::array p = logProbabilities(input, exactCache);
    cpu_kernels::setProductRoute(route);
    const mx::array r = logProbabilities(input, integerCache);
    const double kl = mx::sum(mx::multiply(mx::exp(p), mx::subtract(p, r))).item<float>();
    const int best = mx::argmax(p).item<int>();
    q.agreements += best == mx::argmax(r).item<int>();
    klSum += kl;
    q.maxKL = std::max(q.maxKL, kl);
    ++q.positions;
    token = i + 1 < static_cast<int>(given.size()) ? given[i + 1] : best;
  }
  q.meanKL = klSum / q.positions;
  return q;
}

std::vector<int> threadList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int t = std::stoi(item);
    if (t < 1) throw std::invalid_argument("--threads takes positive counts");
    out.push_back(t);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options options;
  benchsupport::readArguments(argc, argv, [&](const std::string& name, auto value) {
    if (name == "--model") {
      options.model = value();
    } else if (name == "--gguf") {
      options.gguf = value();
    } else if (name == "--gemma") {
      options.model = kGemmaFixtureDir;
      options.gguf = kGemmaGguf;
    } else if (name == "--prompt") {
      options.promptTokens = std::stoi(value());
    } else if (name == "--tokens") {
      options.decodeTokens = std::stoi(value());
    } else if (name == "--threads") {
      options.threads = threadList(value());
    } else if (name == "--repeats") {
      options.repeats = std::stoi(value());
    } else if (name == "--membw") {
      options.membw = value();
    } else if (name == "--anchor") {
      options.anchor = value();
    } else if (name == "--anchor-limit") {
      options.anchorLimit = std::stoi(value());
    } else if (name == "--no-anchor") {
      options.runAnchor = false;
    } else if (name == "--profile") {
      options.profile = true;
    } else if (name == "--quality") {
      options.quality = true;
    } else if (name == "--positions") {
      options.positions = std::stoi(value());
    } else {
      return false;
    }
    return true;
  });
  if (options.promptTokens < 1 || options.decodeTokens < 1 || options.repeats < 1 ||
      options.positions < 1) {
    throw std::invalid_argument("--prompt, --tokens, --repeats and --positions must be at least 1");
  }
  if (options.threads.empty()) {
    options.threads = {1, 2, cpu_kernels::WorkerTeam::availableCpus()};
    options.threads.erase(std::unique(options.threads.begin(), options.threads.end()),
                          options.threads.end());
  }
  return options;
}

struct Row {
  int threads = 1;
  test_support::Rate prefill, decode;
  double bandwidth = 0;  // membw's read GB/s at that many threads
};

std::string ratio(double ours, const test_support::PeerFigures& peer, const std::string& test,
                  int threads, double* peerRate) {
  const auto it = peer.find({test, threads});
  if (it == peer.end() || it->second <= 0) return "-";
  *peerRate = it->second;
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", ours / it->second);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    auto options = parse(argc, argv);
    if (options.membw.empty()) options.membw = test_support::buildMembw();
    const auto loadStart = Clock::now();
    const auto context =
        LLMModelFactory::shared()->load(options.model, test_support::LibraryTokenizerLoader());
    const double load = seconds(loadStart);
    LanguageModel& model = *context.model;
    const int vocabulary =
        static_cast<int>(model(mx::array({0}, {1, 1}, mx::int32), std::nullopt).shape(2));

    std::printf("Model: %s (loaded in %.2f s), kernels %s, %d CPUs\n", options.model.c_str(), load,
                cpu_kernels::isaName(cpu_kernels::activeIsa()),
                cpu_kernels::WorkerTeam::availableCpus());
    const std::int64_t stepBytes = decodeStepBytes(model);
    int nodes = 0;
    std::string kinds;
    for (const auto& [kind, n] : decodeStepOperations(model)) {
      nodes += n;
      kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    }
    std::printf("A decode step reads %.1f MB of weights in %d operations (%s)\n", stepBytes / 1e6,
                nodes, kinds.c_str());
    for (const auto& [kind, folders] : fusedArchitectures()) {
      std::string list;
      for (const auto& folder : folders) list += (list.empty() ? "" : ", ") + folder;
      std::printf("Fused decoding blocks, %s: %s\n", kind.c_str(), list.c_str());
    }
    if (!options.gguf.empty()) {
      std::printf("The peer reads the GGUF's tensors: %s holds %.1f MB (with its metadata)\n",
                  options.gguf.c_str(), std::filesystem::file_size(options.gguf) / 1e6);
    }
    std::fflush(stdout);

    if (options.profile || options.quality) {
      if (options.profile) {
        std::vector<StepProfile> profiles;
        for (int t : {1, cpu_kernels::WorkerTeam::availableCpus()})
          profiles.push_back(profileDecode(model, t, 64));
        cpu_kernels::WorkerTeam::shared().setThreads(0);
        printProfiles(profiles, storageMoves(context, 128));
      }
      if (options.quality) {
        const auto route = cpu_kernels::productRoute();
        const std::set<int> widths = integerRouteWidths(model);
        const char* isa = cpu_kernels::isaName(cpu_kernels::activeIsa());
        if (cpu_kernels::activeKernels().prepareIntegerInput == nullptr) {
          std::printf(
              "\nThe %s set takes no integer route: it has no integer products, so every product "
              "is an exact one and there is nothing to compare\n",
              isa);
        } else if (widths.empty()) {
          std::printf(
              "\nThe %s set takes no integer route for this model's products on the %s route: "
              "there is nothing to compare (ORLET_CPU_PRODUCTS=integer takes it for every width "
              "the kernels take)\n",
              isa, route == cpu_kernels::ProductRoute::exact ? "exact" : "default");
        } else {
          std::string list;
          for (int bits : widths) list += (list.empty() ? "" : ", ") + std::to_string(bits);
          const RouteQuality q = routeQuality(context, options.positions, route);
          cpu_kernels::setProductRoute(route);
          std::printf(
              "\nInteger products (%s-bit codes, %s) against exact ones over %d positions: top-1 "
              "agreement %.1f %%, KL mean %.2e, max %.2e\n",
              list.c_str(), isa, q.positions, 100.0 * q.agreements / q.positions, q.meanKL,
              q.maxKL);
        }
      }
      return 0;
    }

    const mx::array prompt = randomPrompt(options.promptTokens, vocabulary);
    std::vector<Row> rows;
    for (int t : options.threads) {
      cpu_kernels::WorkerTeam::shared().setThreads(t);
      Row row;
      row.threads = t;
      row.bandwidth = test_support::readBandwidth(options.membw, t);
      row.prefill = test_support::measureRate(
          options.repeats, [&] { return prefillTokensPerSecond(model, prompt); });
      row.decode = test_support::measureRate(
          options.repeats, [&] { return decodeTokensPerSecond(context, options.decodeTokens); });
      rows.push_back(row);
    }
    cpu_kernels::WorkerTeam::shared().setThreads(0);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);

    std::printf("\nprefill: %d-token prompt; decode: %d greedy tokens; mean ± sd of %d runs\n",
                options.promptTokens, options.decodeTokens, options.repeats);
    std::printf("%-8s %18s %18s %12s %14s\n", "threads", "prefill tok/s", "decode tok/s",
                "weights GB/s", "membw read GB/s");
    for (const auto& r : rows) {
      const double gb = r.decode.mean * static_cast<double>(stepBytes) / 1e9;
      std::printf("%-8d %10.1f ± %-6.1f %10.1f ± %-6.1f %12.2f %9.1f (%3.0f%%)\n", r.threads,
                  r.prefill.mean, r.prefill.sd, r.decode.mean, r.decode.sd, gb, r.bandwidth,
                  r.bandwidth > 0 ? 100.0 * gb / r.bandwidth : 0.0);
    }
    std::printf("peak memory: %.1f MiB (array framework), %.1f MiB (process resident)\n",
                mebibytes(mx::get_peak_memory()), static_cast<double>(usage.ru_maxrss) / 1024.0);

    if (options.runAnchor) {
      const std::string peerModel = options.gguf.empty()
                                        ? std::string("SmolLM2-135M-Instruct.Q4_1.gguf")
                                        : std::filesystem::path(options.gguf).filename().string();
      std::printf(
          "\nPeer: llama.cpp llama-bench on %s, pp512 and tg128 (%s, at most %d s per thread "
          "count)\n",
          peerModel.c_str(), options.anchor.c_str(), options.anchorLimit);
      std::fflush(stdout);
      const std::string pp = "pp" + std::to_string(options.promptTokens);
      const std::string tg = "tg" + std::to_string(options.decodeTokens);
      std::printf("%-8s %14s %12s %8s %14s %12s %8s\n", "threads", "prefill tok/s", "peer", "ratio",
                  "decode tok/s", "peer", "ratio");
      for (const auto& r : rows) {
        const auto peer =
            test_support::peerFigures(options.anchor, r.threads, options.anchorLimit, options.gguf);
        double peerPrefill = 0, peerDecode = 0;
        const std::string prefillRatio = ratio(r.prefill.mean, peer, pp, r.threads, &peerPrefill);
        const std::string decodeRatio = ratio(r.decode.mean, peer, tg, r.threads, &peerDecode);
        std::printf("%-8d %14.1f %12.1f %8s %14.1f %12.1f %8s\n", r.threads, r.prefill.mean,
                    peerPrefill, prefillRatio.c_str(), r.decode.mean, peerDecode,
                    decodeRatio.c_str());
        std::fflush(stdout);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
