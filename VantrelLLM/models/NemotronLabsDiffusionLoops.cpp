// The greedy decoding loops of NemotronLabsDiffusionModel. Each call owns fresh caches; a block
// pass feeds only the current block against the committed prefix and trims its positions again,
// so a pass costs the block's length, not the sequence's.

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "VantrelLLM/models/NemotronLabsDiffusion.h"

namespace VantrelLLM {

namespace {

using Tokens = std::vector<std::int32_t>;

[[noreturn]] void refuse(const std::string& problem) {
  throw NemotronLabsDiffusionError("NemotronLabsDiffusion: " + problem);
}

bool fits32(std::int64_t id) {
  return id >= std::numeric_limits<std::int32_t>::min() &&
         id <= std::numeric_limits<std::int32_t>::max();
}

// What every loop needs: a prompt the embedding can read, a count not below 0, a layer to cache.
Tokens checkedPrompt(const NemotronLabsDiffusionModel& model,
                     const std::vector<std::int64_t>& promptIds, int maxNewTokens) {
  if (maxNewTokens < 0) {
    refuse("maxNewTokens must not be negative, got " + std::to_string(maxNewTokens));
  }
  if (model.kvHeads().empty()) refuse("the model has no decoder layers");
  if (promptIds.empty()) refuse("the prompt is empty");
  Tokens prompt;
  prompt.reserve(promptIds.size());
  for (std::size_t i = 0; i < promptIds.size(); ++i) {
    if (promptIds[i] < 0 || promptIds[i] >= model.vocabularySize) {
      refuse("prompt id " + std::to_string(promptIds[i]) + " at position " + std::to_string(i) +
             " is outside the vocabulary of " + std::to_string(model.vocabularySize));
    }
    prompt.push_back(static_cast<std::int32_t>(promptIds[i]));
  }
  return prompt;
}

// The block loops feed the mask token and compare with the end token as 32-bit ids.
void checkBlockTokens(const NemotronLabsDiffusionModel& model,
                      std::optional<std::int64_t> eosTokenId) {
  const int mask = model.args.maskTokenId;
  if (mask < 0 || mask >= model.vocabularySize) {
    refuse("mask_token_id " + std::to_string(mask) + " is outside the vocabulary of " +
           std::to_string(model.vocabularySize));
  }
  if (eosTokenId && !fits32(*eosTokenId)) {
    refuse("eosTokenId " + std::to_string(*eosTokenId) + " is outside the 32-bit range");
  }
}

KVCacheList makeCache(const NemotronLabsDiffusionModel& model) {
  KVCacheList caches;
  for (std::size_t i = 0; i < model.kvHeads().size(); ++i) {
    caches.push_back(std::make_shared<KVCacheSimple>());
  }
  return caches;
}

// tokens[begin, end) as one row [1, n].
mx::array row(const Tokens& tokens, std::size_t begin, std::size_t end) {
  return mx::array(tokens.data() + begin, {1, static_cast<int>(end - begin)}, mx::int32);
}

void evaluate(const KVCacheList& caches, std::vector<mx::array> arrays = {}) {
  for (auto& a : cacheStateArrays(caches)) arrays.push_back(std::move(a));
  mx::eval(arrays);
}

void trimAll(const KVCacheList& caches, int n) {
  if (n <= 0) return;
  for (const auto& cache : caches) cache->trim(n);
}

std::vector<std::int64_t> widened(const Tokens& tokens, std::size_t count) {
  return {tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::vector<std::int64_t> widened(const Tokens& tokens) {
  return widened(tokens, tokens.size());
}

// Per position of logits [1, n, V]: the greedy choice, and its confidence: the probability of
// the choice when probabilities are asked for, else the largest logit.
struct Choices {
  std::vector<std::int32_t> tokens;
  std::vector<float> confidence;
};

Choices choose(const mx::array& logits, bool probabilities) {
  const auto l = mx::astype(mx::squeeze(logits, 0), mx::float32);
  auto tokens = mx::astype(mx::argmax(l, -1), mx::int32);
  auto best = mx::max(l, -1);
  auto confidence = probabilities ? mx::exp(best - mx::logsumexp(l, -1)) : best;
  mx::eval({tokens, confidence});
  const auto* t = tokens.data<std::int32_t>();
  const auto* c = confidence.data<float>();
  const auto n = static_cast<std::size_t>(tokens.size());
  return {{t, t + n}, {c, c + n}};
}

// The greedy choices at the positions of logits [1, n, V], evaluated in one go with the caches.
std::vector<std::int32_t> greedy(const KVCacheList& caches, const mx::array& logits) {
  auto tokens = mx::astype(mx::argmax(mx::squeeze(logits, 0), -1), mx::int32);
  evaluate(caches, {tokens});
  const auto* t = tokens.data<std::int32_t>();
  return {t, t + tokens.size()};
}

// The greedy choice at the last position.
std::int32_t lastChoice(const KVCacheList& caches, const mx::array& logits) {
  const int L = logits.shape(1);
  return greedy(caches, mx::slice(logits, {0, L - 1, 0}, {1, L, logits.shape(2)})).front();
}

// How many positions each of `steps` steps fills: total / steps each, the first total % steps
// one more.
std::vector<int> numTransferTokens(int total, int steps) {
  std::vector<int> schedule(steps, total / steps);
  for (int i = 0; i < total % steps; ++i) ++schedule[i];
  return schedule;
}

// The offsets among `masked` whose confidence reaches the threshold, or the single most
// confident one (the first on ties) when none does.
std::vector<int> aboveThreshold(const std::vector<int>& masked, const Choices& choices,
                                float threshold) {
  std::vector<int> selected;
  for (int j : masked) {
    if (choices.confidence[j] >= threshold) selected.push_back(j);
  }
  if (selected.empty() && !masked.empty()) {
    int best = masked.front();
    for (int j : masked) {
      if (choices.confidence[j] > choices.confidence[best]) best = j;
    }
    selected.push_back(best);
  }
  return selected;
}

// The adapter switch of each LoRA layer as it was, put back when the scope ends however it ends.
class AdapterSwitchRestorer {
 public:
  explicit AdapterSwitchRestorer(std::vector<std::shared_ptr<nn::Module>> layers) {
    for (auto& module : layers) {
      const bool enabled = dynamic_cast<LoRALayer&>(*module).loraEnabled();
      saved_.emplace_back(std::move(module), enabled);
    }
  }
  AdapterSwitchRestorer(const AdapterSwitchRestorer&) = delete;
  AdapterSwitchRestorer& operator=(const AdapterSwitchRestorer&) = delete;
  ~AdapterSwitchRestorer() {
    for (const auto& [module, enabled] : saved_) {
      dynamic_cast<LoRALayer&>(*module).loraEnabled(enabled);
    }
  }

 private:
  std::vector<std::pair<std::shared_ptr<nn::Module>, bool>> saved_;
};

}  // namespace

NemotronLabsDiffusionModel::Result NemotronLabsDiffusionModel::arGenerate(
    const std::vector<std::int64_t>& promptIds, int maxNewTokens,
    std::optional<std::int64_t> eosTokenId) {
  auto x = checkedPrompt(*this, promptIds, maxNewTokens);
  const auto caches = makeCache(*this);
  auto t = lastChoice(caches, (*this)(row(x, 0, x.size()), caches));
  int nfe = 1;
  for (int i = 0; i < maxNewTokens; ++i) {
    x.push_back(t);
    if (eosTokenId && t == *eosTokenId) break;
    t = lastChoice(caches, (*this)(row(x, x.size() - 1, x.size()), caches));
    ++nfe;
  }
  return {widened(x), nfe};
}

NemotronLabsDiffusionModel::Result NemotronLabsDiffusionModel::diffusionGenerate(
    const std::vector<std::int64_t>& promptIds, int maxNewTokens, int blockLength,
    std::optional<float> threshold, std::optional<std::int64_t> eosTokenId,
    const Progress& onStep) {
  auto x = checkedPrompt(*this, promptIds, maxNewTokens);
  checkBlockTokens(*this, eosTokenId);
  const int n = blockLength;
  if (n == 0) refuse("blockLength must not be 0");
  if (maxNewTokens % n != 0) {
    refuse("maxNewTokens (" + std::to_string(maxNewTokens) + ") must be a multiple of " +
           "blockLength (" + std::to_string(n) + ")");
  }
  const int blocks = maxNewTokens / n;
  if (blocks < 0) refuse("blockLength must be positive, got " + std::to_string(n));
  // The end checks would take every position still masked for an end token.
  if (eosTokenId && *eosTokenId == args.maskTokenId) {
    refuse("eosTokenId must not be the mask token " + std::to_string(args.maskTokenId));
  }
  const std::int32_t mask = args.maskTokenId;
  const bool confident = threshold && *threshold > 0;
  const std::size_t promptLength = x.size();

  const auto caches = makeCache(*this);
  (*this)(row(x, 0, x.size()), caches);
  evaluate(caches);
  int nfe = 1;
  for (int block = 0; block < blocks; ++block) {
    x.insert(x.end(), n, mask);
    const std::size_t start = x.size() - n;
    const auto schedule = numTransferTokens(n, n);
    for (int step = 0; step < n; ++step) {
      std::vector<int> masked;
      for (int j = 0; j < n; ++j) {
        if (x[start + j] == mask) masked.push_back(j);
      }
      if (masked.empty()) break;
      const auto choices = choose(bidirectionalLogits(row(x, start, start + n), caches), confident);
      std::vector<int> selected;
      if (confident) {
        selected = aboveThreshold(masked, choices, *threshold);
      } else {
        std::stable_sort(masked.begin(), masked.end(), [&](int a, int b) {
          return choices.confidence[a] > choices.confidence[b];
        });
        const auto count = std::min<std::size_t>(schedule[step], masked.size());
        selected.assign(masked.begin(), masked.begin() + static_cast<std::ptrdiff_t>(count));
      }
      for (int j : selected) x[start + j] = choices.tokens[j];
      // The caches hold the committed prefix only again.
      trimAll(caches, n);
      ++nfe;
      if (onStep) onStep(widened(x), nfe);
      if (eosTokenId) {
        const auto first = std::find(x.begin() + static_cast<std::ptrdiff_t>(start), x.end(),
                                     static_cast<std::int32_t>(*eosTokenId));
        if (first != x.end() &&
            std::find(x.begin() + static_cast<std::ptrdiff_t>(start), first, mask) == first) {
          break;
        }
      }
    }
    (*this)(row(x, start, start + n), caches);
    evaluate(caches);
    ++nfe;
    if (eosTokenId) {
      const auto first = std::find(x.begin() + static_cast<std::ptrdiff_t>(promptLength), x.end(),
                                   static_cast<std::int32_t>(*eosTokenId));
      if (first != x.end()) return {widened(x, first - x.begin() + 1), nfe};
    }
  }
  return {widened(x), nfe};
}

NemotronLabsDiffusionModel::Result NemotronLabsDiffusionModel::linearSpecGenerate(
    const std::vector<std::int64_t>& promptIds, int maxNewTokens, int blockLength, float threshold,
    std::optional<std::int64_t> eosTokenId, const Progress& onAccept) {
  const auto prompt = checkedPrompt(*this, promptIds, maxNewTokens);
  checkBlockTokens(*this, eosTokenId);
  const int n = blockLength;
  if (maxNewTokens >= 2 && n < 1) {
    refuse("blockLength must be at least 1, got " + std::to_string(n));
  }
  const std::int32_t mask = args.maskTokenId;
  const bool confident = threshold > 0;
  const AdapterSwitchRestorer restorer(adapterLayers());
  auto isEnd = [&](std::int32_t t) { return eosTokenId && t == *eosTokenId; };
  // The prompt and the first `count` generated tokens (never more than maxNewTokens).
  auto result = [&](const Tokens& generated, int nfe) {
    auto tokens = widened(prompt);
    const auto count = std::min<std::size_t>(generated.size(), maxNewTokens);
    tokens.insert(tokens.end(), generated.begin(),
                  generated.begin() + static_cast<std::ptrdiff_t>(count));
    return Result{std::move(tokens), nfe};
  };
  auto report = [&](const Tokens& generated, int nfe) {
    if (!onAccept) return;
    auto tokens = widened(prompt);
    tokens.insert(tokens.end(), generated.begin(), generated.end());
    onAccept(tokens, nfe);
  };

  const auto caches = makeCache(*this);
  setLoRAEnabled(false);
  std::int32_t m = lastChoice(caches, (*this)(row(prompt, 0, prompt.size()), caches));
  int nfe = 1;
  Tokens generated{m};
  report(generated, nfe);
  if (isEnd(m) || maxNewTokens < 2) return result(generated, nfe);

  while (static_cast<int>(generated.size()) < maxNewTokens) {
    const int base = caches.front()->offset();
    // d[0] is the verified token the caches do not hold yet; only the positions after it are
    // drafted, even when it is the mask token itself.
    Tokens d(n, mask);
    d[0] = m;
    setLoRAEnabled(true);
    // A prediction of the mask token leaves its position masked: at most n passes a block.
    for (int pass = 0; pass < n; ++pass) {
      std::vector<int> masked;
      for (int j = 1; j < n; ++j) {
        if (d[j] == mask) masked.push_back(j);
      }
      if (masked.empty()) break;
      const auto choices = choose(bidirectionalLogits(row(d, 0, d.size()), caches), confident);
      ++nfe;
      if (confident) {
        for (int j : aboveThreshold(masked, choices, threshold)) d[j] = choices.tokens[j];
      } else {
        for (int j : masked) d[j] = choices.tokens[j];
      }
      trimAll(caches, n);
    }
    setLoRAEnabled(false);
    // v[i] is the verifier's choice after d[0 ... i].
    const auto v = greedy(caches, (*this)(row(d, 0, d.size()), caches));
    ++nfe;
    int k = 0;
    while (k < n - 1 && v[k] == d[k + 1]) ++k;
    const int accepted = k + 1;
    const auto appended = generated.size();
    generated.insert(generated.end(), v.begin(), v.begin() + accepted);
    // The caches keep m and the accepted drafts; the verifier's own token is fed next.
    trimAll(caches, caches.front()->offset() - (base + accepted));
    m = v[k];
    const auto end = std::find_if(generated.begin() + static_cast<std::ptrdiff_t>(appended),
                                  generated.end(), isEnd);
    if (end != generated.end()) {
      generated.erase(end + 1, generated.end());
      report(generated, nfe);
      break;
    }
    report(generated, nfe);
  }
  return result(generated, nfe);
}

}  // namespace VantrelLLM
