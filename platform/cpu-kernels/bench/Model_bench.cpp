// Decode and prefill speed of small language models built from the layer set, at 1, 2 and all
// threads, against the machine's read bandwidth and the llama.cpp peer on the same weights.
//
//   cpu_kernels_Model_bench [--membw <membw binary>] [--anchor <llama-cpp-anchor>]
//                           [--models smollm2,qwen] [--dtype float32|float16|bfloat16]
//                           [--scales float32|float16|bfloat16]
//                           [--isa portable|avx2|avx512] [--threads 1,2,8] [--repeats N]
//                           [--decode-only] [--quick]
//
// The models are SmolLM2-135M shaped (30 layers, hidden 576, 9 heads over 3 key/value heads of
// 64, intermediate 1536, vocabulary 49152 with a tied output head) with random 4-bit affine
// weights in groups of 32 and an 8-bit table (as the folder converted from the GGUF's Q4_1 and
// Q8_0 holds them), and in groups of 64 with a 4-bit table; and Qwen2.5-0.5B shaped (24 layers,
// hidden 896, 14 heads over 2, intermediate 4864, vocabulary 151936, tied) at 4 and 8 bits.
// --dtype is the type of the norms (and so of the activations), --scales that of the scales and
// biases (default float16: the converted folder holds float32 norms and half-precision scales,
// float32 only for the embedding table that is also the output head). Decode is
// 128 greedy steps from an empty cache (llama-bench's tg128), prefill a 512-token prompt with
// the logits of its last position (pp512). Weight bytes per second count every packed weight,
// scale and bias a decode step reads.

#include <mlx/mlx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"
#include "nn/Activations.h"
#include "nn/Normalization.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"
#include "nn/RoPE.h"
#include "test-support/SpeedFigures.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;

struct Shape {
  std::string name;
  int layers, hidden, heads, kvHeads, headDim, intermediate, vocabulary;
  float ropeBase;
};

const Shape kSmolLM2{"SmolLM2-135M", 30, 576, 9, 3, 64, 1536, 49152, 100000.0f};
const Shape kQwen{"Qwen2.5-0.5B", 24, 896, 14, 2, 64, 4864, 151936, 1000000.0f};

// Random codes, scales near 1/64 and biases centring the codes: values of a plausible size,
// all of them half-precision numbers (as in a model converted from a GGUF file's).
std::shared_ptr<nn::QuantizedLinear> randomLinear(int in, int out, int groupSize, int bits,
                                                  mx::Dtype dtype) {
  auto codes = mx::random::bits({out, in * bits / 32}, 4);
  auto halves =
      mx::astype(mx::random::uniform(0.5f / 64, 1.5f / 64, {out, in / groupSize}), mx::float16);
  auto scales = mx::astype(halves, dtype);
  auto biases =
      mx::astype(mx::multiply(halves, mx::array(-(1 << (bits - 1)) * 1.0f, mx::float16)), dtype);
  return std::make_shared<nn::QuantizedLinear>(codes, std::nullopt, scales, biases, groupSize,
                                               bits);
}

// Bytes a decode step reads of one layer.
std::int64_t bytesOf(const nn::QuantizedLinear& l) {
  return static_cast<std::int64_t>(l.weight.nbytes() + l.scales.nbytes() + l.biases->nbytes());
}

struct Block {
  std::shared_ptr<nn::RMSNorm> inputNorm, postNorm;
  std::shared_ptr<nn::QuantizedLinear> q, k, v, o, gate, up, down;
};

class Model {
 public:
  Model(const Shape& s, int groupSize, int bits, int tableBits, mx::Dtype dtype,
        mx::Dtype scaleType)
      : shape_(s), rope_(s.headDim, false, s.ropeBase) {
    mx::random::seed(1);
    std::vector<mx::array> all;
    for (int i = 0; i < s.layers; ++i) {
      Block b;
      b.inputNorm = std::make_shared<nn::RMSNorm>(s.hidden, 1e-5f);
      b.postNorm = std::make_shared<nn::RMSNorm>(s.hidden, 1e-5f);
      b.inputNorm->weight = mx::astype(b.inputNorm->weight, dtype);
      b.postNorm->weight = mx::astype(b.postNorm->weight, dtype);
      b.q = randomLinear(s.hidden, s.heads * s.headDim, groupSize, bits, scaleType);
      b.k = randomLinear(s.hidden, s.kvHeads * s.headDim, groupSize, bits, scaleType);
      b.v = randomLinear(s.hidden, s.kvHeads * s.headDim, groupSize, bits, scaleType);
      b.o = randomLinear(s.heads * s.headDim, s.hidden, groupSize, bits, scaleType);
      b.gate = randomLinear(s.hidden, s.intermediate, groupSize, bits, scaleType);
      b.up = randomLinear(s.hidden, s.intermediate, groupSize, bits, scaleType);
      b.down = randomLinear(s.intermediate, s.hidden, groupSize, bits, scaleType);
      for (auto* l : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) {
        weightBytes_ += bytesOf(**l);
        all.insert(all.end(), {(*l)->weight, (*l)->scales, *(*l)->biases});
      }
      all.insert(all.end(), {b.inputNorm->weight, b.postNorm->weight});
      blocks_.push_back(std::move(b));
    }
    auto head = randomLinear(s.hidden, s.vocabulary, groupSize, tableBits, scaleType);
    weightBytes_ += bytesOf(*head);
    embedding_ =
        std::make_shared<nn::QuantizedEmbedding>(s.vocabulary, s.hidden, groupSize, tableBits);
    embedding_->weight = head->weight;
    embedding_->scales = head->scales;
    embedding_->biases = head->biases;
    finalNorm_ = std::make_shared<nn::RMSNorm>(s.hidden, 1e-5f);
    finalNorm_->weight = mx::astype(finalNorm_->weight, dtype);
    all.insert(all.end(), {head->weight, head->scales, *head->biases, finalNorm_->weight});
    mx::eval(all);
  }

  std::int64_t weightBytes() const { return weightBytes_; }

  // The arrays that hold the caches, scheduled with each token as the generation loop does.
  std::vector<mx::array> cacheArrays() const {
    std::vector<mx::array> arrays;
    for (const auto& c : caches_)
      for (auto& a : c->innerState()) arrays.push_back(a);
    return arrays;
  }

  void reset() {
    caches_.clear();
    for (int i = 0; i < shape_.layers; ++i)
      caches_.push_back(std::make_shared<VantrelCommon::KVCacheSimple>());
  }

  // ids [1, L] -> logits of the last position [1, 1, vocabulary].
  mx::array operator()(const mx::array& ids) {
    const int L = ids.shape(1);
    const auto& s = shape_;
    mx::array x = (*embedding_)(ids);
    const auto mask = L > 1 ? VantrelCommon::AttentionMaskMode::causal()
                            : VantrelCommon::AttentionMaskMode::none();
    const float scale = 1.0f / std::sqrt(static_cast<float>(s.headDim));
    for (int i = 0; i < s.layers; ++i) {
      Block& b = blocks_[i];
      auto& cache = *caches_[i];
      const int offset = cache.offset();
      mx::array h = (*b.inputNorm)(x);
      auto heads = [&](nn::QuantizedLinear& p, int n) {
        return mx::transpose(mx::reshape(p(h), {1, L, n, s.headDim}), {0, 2, 1, 3});
      };
      mx::array q = rope_(heads(*b.q, s.heads), offset);
      mx::array k = rope_(heads(*b.k, s.kvHeads), offset);
      mx::array v = heads(*b.v, s.kvHeads);
      mx::array a = VantrelCommon::attentionWithCacheUpdate(q, k, v, &cache, scale, mask);
      a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, L, s.heads * s.headDim});
      // The residual connections in the projections' own operations.
      x = b.o->withResidual(a, x);
      mx::array g = (*b.postNorm)(x);
      x = b.down->withResidual(nn::siluGated((*b.gate)(g), (*b.up)(g)), x);
    }
    mx::array last = L > 1 ? mx::slice(x, {0, L - 1, 0}, {1, L, s.hidden}) : x;
    return embedding_->asLinear((*finalNorm_)(last));
  }

 private:
  Shape shape_;
  nn::RoPE rope_;
  std::vector<Block> blocks_;
  std::shared_ptr<nn::QuantizedEmbedding> embedding_;
  std::shared_ptr<nn::RMSNorm> finalNorm_;
  std::vector<std::shared_ptr<VantrelCommon::KVCacheSimple>> caches_;
  std::int64_t weightBytes_ = 0;
};

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Tokens per second of greedy decode steps from an empty cache, one token in flight as the
// generation loop runs them: the next step is built and scheduled before the previous token
// is read.
double decodeRate(Model& model, int steps) {
  model.reset();
  auto next = [&](const mx::array& token) {
    mx::array logits = model(token);
    mx::array t = mx::reshape(mx::astype(mx::argmax(logits, -1), mx::int32), {1, 1});
    std::vector<mx::array> scheduled = model.cacheArrays();
    scheduled.push_back(t);
    mx::async_eval(scheduled);
    return t;
  };
  const auto start = Clock::now();
  mx::array token = next(mx::array({1}, {1, 1}, mx::int32));
  for (int i = 1; i < steps; ++i) {
    mx::array following = next(token);
    (void)token.item<std::int32_t>();
    token = following;
  }
  (void)token.item<std::int32_t>();
  return steps / seconds(start);
}

// The operations of one decode step's graph by name (views included).
std::map<std::string, int> stepNodes(Model& model) {
  model.reset();
  // The second step: the first also allocates the caches' storage.
  mx::eval(model(mx::array({1}, {1, 1}, mx::int32)));
  mx::array logits = model(mx::array({1}, {1, 1}, mx::int32));
  auto counts = test_support::operationCounts(logits);
  mx::eval(logits);
  return counts;
}

double prefillRate(Model& model, int length) {
  model.reset();
  mx::array ids = mx::random::randint(0, 1000, {1, length}, mx::int32);
  mx::eval(ids);
  const auto start = Clock::now();
  mx::eval(model(ids));
  return length / seconds(start);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string membw, anchor, models = "smollm2,qwen", dtypeName = "float32", scalesName;
  std::optional<cpu_kernels::Isa> isa;
  int repeats = 3;
  bool quick = false, decodeOnly = false;
  std::string threadList;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--membw")
      membw = value();
    else if (arg == "--anchor")
      anchor = value();
    else if (arg == "--models")
      models = value();
    else if (arg == "--dtype")
      dtypeName = value();
    else if (arg == "--scales")
      scalesName = value();
    else if (arg == "--repeats")
      repeats = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--quick")
      quick = true;
    else if (arg == "--decode-only")
      decodeOnly = true;
    else if (arg == "--threads")
      threadList = value();
    else if (arg == "--isa") {
      const std::string name = value();
      for (auto candidate : cpu_kernels::usableIsas())
        if (name == cpu_kernels::isaName(candidate)) isa = candidate;
      if (!isa) {
        std::fprintf(stderr, "this machine cannot run the %s kernels\n", name.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  auto dtypeOf = [](const std::string& name) {
    return name == "float16" ? mx::float16 : name == "bfloat16" ? mx::bfloat16 : mx::float32;
  };
  const mx::Dtype dtype = dtypeOf(dtypeName);
  if (scalesName.empty()) scalesName = "float16";
  const mx::Dtype scaleType = dtypeOf(scalesName);
  if (isa) cpu_kernels::setActiveIsa(*isa);
  const int all = cpu_kernels::WorkerTeam::availableCpus();
  std::vector<int> threadCounts = {1, 2, all};
  threadCounts.erase(std::unique(threadCounts.begin(), threadCounts.end()), threadCounts.end());
  if (!threadList.empty()) {
    threadCounts.clear();
    for (const auto& t : split(threadList))
      threadCounts.push_back(std::max(1, std::atoi(t.c_str())));
  }
  const int decodeSteps = quick ? 32 : 128;
  const int prompt = 512;

  std::printf("kernels %s, activations %s, scales %s, %d CPUs\n",
              cpu_kernels::isaName(cpu_kernels::activeIsa()), dtypeName.c_str(), scalesName.c_str(),
              all);
  std::map<int, double> bandwidth;
  if (!membw.empty()) {
    for (int t : threadCounts) {
      bandwidth[t] = test_support::readBandwidth(membw, t);
      std::printf("membw read t=%d: %.1f GB/s\n", t, bandwidth[t]);
    }
  }

  struct Row {
    std::string model;
    int threads;
    test_support::Rate decode, prefill;
    double gbPerSecond;
  };
  std::vector<Row> rows;
  struct Config {
    const Shape* shape;
    int groupSize, bits, tableBits;
    bool prefill;
  };
  std::vector<Config> configs;
  for (const auto& m : split(models)) {
    if (m == "smollm2") {
      configs.push_back({&kSmolLM2, 32, 4, 8, true});
      configs.push_back({&kSmolLM2, 64, 4, 4, true});
    } else if (m == "qwen") {
      configs.push_back({&kQwen, 64, 4, 4, false});
      configs.push_back({&kQwen, 64, 8, 8, false});
    }
  }
  for (const auto& c : configs) {
    Model model(*c.shape, c.groupSize, c.bits, c.tableBits, dtype, scaleType);
    const std::string name =
        c.shape->name + " " + std::to_string(c.bits) + "-bit g" + std::to_string(c.groupSize);
    int nodes = 0;
    std::string kinds;
    for (const auto& [kind, n] : stepNodes(model)) {
      nodes += n;
      kinds += (kinds.empty() ? "" : ", ") + kind + " " + std::to_string(n);
    }
    std::printf("%s: %.1f MB of weights read per decode step, %d graph nodes (%s)\n", name.c_str(),
                model.weightBytes() / 1e6, nodes, kinds.c_str());
    for (int t : threadCounts) {
      cpu_kernels::WorkerTeam::shared().setThreads(t);
      Row row{name, t, {}, {}, 0.0};
      row.decode =
          test_support::measureRate(repeats, [&] { return decodeRate(model, decodeSteps); });
      if (c.prefill && !decodeOnly)
        row.prefill =
            test_support::measureRate(repeats, [&] { return prefillRate(model, prompt); });
      row.gbPerSecond = row.decode.mean * model.weightBytes() / 1e9;
      std::printf("  t=%d decode %.1f ± %.1f tok/s (%.1f GB/s of weights%s)", t, row.decode.mean,
                  row.decode.sd, row.gbPerSecond,
                  bandwidth.count(t) ? (", " +
                                        std::to_string(static_cast<int>(
                                            std::lround(100 * row.gbPerSecond / bandwidth[t]))) +
                                        "% of read bandwidth")
                                           .c_str()
                                     : "");
      if (c.prefill && !decodeOnly)
        std::printf(", prefill %.1f ± %.1f tok/s", row.prefill.mean, row.prefill.sd);
      std::printf("\n");
      std::fflush(stdout);
      rows.push_back(row);
    }
  }
  cpu_kernels::WorkerTeam::shared().setThreads(0);

  if (!anchor.empty()) {
    std::printf("running the peer (%s) ...\n", anchor.c_str());
    std::fflush(stdout);
    test_support::PeerFigures peer;
    for (int t : threadCounts) peer.merge(test_support::peerFigures(anchor, t, 600));
    std::printf(
        "\n| model | threads | decode tok/s | peer tg128 | ratio | prefill tok/s | peer pp512 | "
        "ratio |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const auto& r : rows) {
      if (r.model.rfind("SmolLM2", 0) != 0) continue;
      auto tg = peer.find({"tg128", r.threads});
      auto pp = peer.find({"pp512", r.threads});
      std::printf("| %s | %d | %.1f | %s | %s | %.1f | %s | %s |\n", r.model.c_str(), r.threads,
                  r.decode.mean, tg != peer.end() ? std::to_string(tg->second).c_str() : "-",
                  tg != peer.end() ? std::to_string(r.decode.mean / tg->second).c_str() : "-",
                  r.prefill.mean, pp != peer.end() ? std::to_string(pp->second).c_str() : "-",
                  pp != peer.end() ? std::to_string(r.prefill.mean / pp->second).c_str() : "-");
    }
  }
  return 0;
}
