#pragma once

// The contract between model architectures and whatever drives them: the input record LMInput,
// the output record LMOutput with its typed state, the result of prompt preparation, and the
// abstract classes BaseLanguageModel, LanguageModel and KVCacheDimensionProvider. Every text
// architecture is an nn::Module that derives from LanguageModel.

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/PrefillParameters.h"
#include "VantrelCommon/load/ChatConventionsProviding.h"
#include "nn/Module.h"

namespace VantrelCommon {

namespace mx = mlx::core;

class KVCache;
using KVCacheList = std::vector<std::shared_ptr<KVCache>>;
struct KVCacheStatus;

// Checkpoint tensors by dotted name, and the checkpoint's string metadata.
using Weights = std::unordered_map<std::string, mx::array>;
using WeightsMetadata = std::unordered_map<std::string, std::string>;

// Grid extents of one processed image or video item.
struct THW {
  THW(int t, int h, int w) : t(t), h(h), w(w) {}
  int t;
  int h;
  int w;
  std::tuple<int, int, int> values() const { return {t, h, w}; }
  int product() const { return t * h * w; }
};

// The input of one model call or one prompt.
struct LMInput {
  // Token ids of one sequence [L] or a batch [B, L], with an optional mask of the same shape
  // (1 for a real position, 0 for padding).
  struct Text {
    explicit Text(mx::array tokens, std::optional<mx::array> mask = std::nullopt)
        : tokens(std::move(tokens)), mask(std::move(mask)) {}

    mx::array tokens;
    std::optional<mx::array> mask;

    // Positions this text adds to a cache: the last axis of tokens, 0 for a scalar.
    int cacheSequenceLength() const;
    // Real length of each sequence: from the mask, or [L] * B for 2-D tokens without a mask;
    // absent otherwise.
    std::optional<std::vector<int>> sequenceLengths() const;
    // tokens indexed by index; the mask is carried over unchanged.
    Text indexedTokens(const std::function<mx::array(const mx::array&)>& index) const;
    // tokens and mask (when present) indexed by the same index.
    Text indexed(const std::function<mx::array(const mx::array&)>& index) const;
  };

  struct ProcessedImage {
    mx::array pixels;
    std::optional<mx::array> positionIds;
    std::optional<std::vector<THW>> frames;
  };
  using ProcessedVideo = ProcessedImage;

  struct ProcessedAudio {
    explicit ProcessedAudio(mx::array features, std::optional<mx::array> mask = std::nullopt)
        : features(std::move(features)), mask(std::move(mask)) {}
    static ProcessedAudio fromSamples(mx::array samples) {
      return ProcessedAudio(std::move(samples));
    }
    mx::array features;
    std::optional<mx::array> mask;
  };

  explicit LMInput(Text text, std::optional<ProcessedImage> image = std::nullopt,
                   std::optional<ProcessedVideo> video = std::nullopt,
                   std::optional<ProcessedAudio> audio = std::nullopt)
      : text(std::move(text)),
        image(std::move(image)),
        video(std::move(video)),
        audio(std::move(audio)) {}
  explicit LMInput(mx::array tokens, std::optional<mx::array> mask = std::nullopt)
      : text(std::move(tokens), std::move(mask)) {}

  Text text;
  std::optional<ProcessedImage> image;
  std::optional<ProcessedVideo> video;
  std::optional<ProcessedAudio> audio;
};

// The result of one forward step.
struct LMOutput {
  // Values a model hands to the next call or to a drafter.
  using StateValue =
      std::variant<mx::array, std::int64_t, bool, double, std::string, std::vector<mx::array>,
                   std::map<std::string, mx::array>, std::map<std::string, std::int64_t>,
                   std::map<std::string, std::pair<mx::array, mx::array>>>;

  // A typed key. Two keys with the same id name the same entry whatever their value types.
  template <typename Value>
  struct Key {
    static_assert(std::is_constructible_v<StateValue, Value>,
                  "LMOutput::Key value type must be one of StateValue's alternatives");
    explicit Key(std::string id) : id(std::move(id)) {}
    std::string id;
  };

  // Entries by key id; reading with a key of another value type gives absent.
  class State {
   public:
    class SerializationError : public std::runtime_error {
     public:
      SerializationError(std::string key, std::string type)
          : std::runtime_error("LMOutput.State key '" + key +
                               "' contains unsupported value type '" + type + "'"),
            key(std::move(key)),
            type(std::move(type)) {}
      std::string key;
      std::string type;
    };

    State() = default;

    template <typename Value>
    std::optional<Value> get(const Key<Value>& key) const {
      auto it = contents_.find(key.id);
      if (it == contents_.end()) return std::nullopt;
      if (auto v = std::get_if<Value>(&it->second)) return *v;
      return std::nullopt;
    }
    // A present value replaces the entry; absent removes it.
    template <typename Value>
    void set(const Key<Value>& key, std::optional<std::type_identity_t<Value>> value) {
      if (value) {
        contents_.insert_or_assign(key.id, StateValue(std::move(*value)));
      } else {
        contents_.erase(key.id);
      }
    }
    // Reads through get, lets f change the optional value, writes back through set.
    template <typename Value, typename F>
    void modify(const Key<Value>& key, F&& f) {
      auto v = get(key);
      f(v);
      set(key, std::move(v));
    }

    bool empty() const { return contents_.empty(); }
    std::size_t size() const { return contents_.size(); }

    // The contents as arrays by id, for a prompt-cache file; throws SerializationError at the
    // first entry that is not an array.
    std::map<std::string, mx::array> serializableArrays() const;

   private:
    std::map<std::string, StateValue> contents_;
  };

  explicit LMOutput(mx::array logits, std::optional<State> state = std::nullopt)
      : logits(std::move(logits)), state(std::move(state)) {}

  mx::array logits;  // [B, L, vocabulary]
  std::optional<State> state;
};

// What prompt preparation left: the positions not yet fed (to run as the first decoding step),
// or the logits of the last prompt position when the whole prompt was consumed.
class PrepareResult {
 public:
  static PrepareResult tokens(LMInput::Text text) { return PrepareResult(std::move(text)); }
  static PrepareResult logits(LMOutput output) { return PrepareResult(std::move(output)); }

  bool isTokens() const { return std::holds_alternative<LMInput::Text>(value_); }
  bool isLogits() const { return std::holds_alternative<LMOutput>(value_); }
  const LMInput::Text& tokens() const { return std::get<LMInput::Text>(value_); }
  const LMOutput& logits() const { return std::get<LMOutput>(value_); }

 private:
  explicit PrepareResult(LMInput::Text t) : value_(std::move(t)) {}
  explicit PrepareResult(LMOutput o) : value_(std::move(o)) {}
  std::variant<LMInput::Text, LMOutput> value_;
};

// Anything that loads checkpoint weights into an nn module.
class BaseLanguageModel : public nn::Module {
 public:
  // Renames, drops, splits or stacks checkpoint tensors; the default returns them unchanged.
  virtual Weights sanitize(Weights weights);
  // The loader's form; the default ignores the metadata.
  virtual Weights sanitize(Weights weights, const WeightsMetadata& metadata);
};

// A text model. Derived classes that override one overload of prepare, operator() or sanitize
// keep the others visible with `using LanguageModel::prepare;` (and so on).
class LanguageModel : public BaseLanguageModel, public ChatConventionsProviding {
 public:
  using BaseLanguageModel::sanitize;

  // Readies the model's inference state after loading or after adapters change the weights.
  virtual void prepare();

  // Feeds the prompt (all or most of it) into the caches as the prefill parameters say.
  virtual PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>& state,
                                const PrefillParameters& prefill) = 0;
  // prepare with prefill parameters of step windowSize (absent stays absent), balanced chunking
  // and no progress callback.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state, std::optional<int> windowSize);

  // One forward step on token ids. The default runs operator()(tokens, cache) and returns its
  // logits without state; the mask and incoming state are not used.
  virtual LMOutput operator()(const LMInput::Text& input, const std::optional<KVCacheList>& cache,
                              const std::optional<LMOutput::State>& state);
  // The model's own forward pass: updates each layer's cache and returns logits [B, L, V].
  // Every model implements it; the default is a fatal stop.
  virtual mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>& cache);
  // The logits [B, V] of one position per row of tokens [B, L] (positions[r] in row r), in one
  // forward pass without caches. The default slices them from operator()(tokens, nullopt);
  // models whose head is a separate step may apply it to those positions only.
  virtual mx::array logitsAt(const mx::array& tokens, const std::vector<int>& positions);

  // One cache per cache slot, in layer order. The default (for models that are also
  // KVCacheDimensionProvider) and the default of cacheStatus are defined with the cache
  // builders in DefaultCache.cpp.
  virtual KVCacheList newCache(const std::optional<GenerateParameters>& parameters);
  virtual KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters);
};

// Models whose attention layers need the default cache list: key/value heads per such layer.
class KVCacheDimensionProvider {
 public:
  virtual ~KVCacheDimensionProvider() = default;
  virtual std::vector<int> kvHeads() const = 0;
};

// With tiedWordEmbeddings, drops every entry with a path component exactly "lm_head".
// The vectors [B, D] of values [B, L, D] at one position per row (positions[r] in row r).
mx::array rowPositions(const mx::array& values, const std::vector<int>& positions);

Weights filterLMHeadWeights(Weights weights, bool tiedWordEmbeddings);

}  // namespace VantrelCommon
