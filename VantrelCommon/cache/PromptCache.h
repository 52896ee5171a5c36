#pragma once

// Prompt-cache files: a model's caches (and optionally the model state it carries between
// steps) in one safetensors file. Arrays are named "<cache>.<array>"; the meta states, class
// names and user metadata live in the file's metadata. A file is outside input: the reader
// checks every count, index, shape and number before it builds a cache, and rejects a bad file
// with a KVCacheError ("Corrupt prompt cache: ...").

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

using PromptCacheMetadata = std::map<std::string, std::string>;

struct PromptCacheSnapshot {
  KVCacheList cache;
  PromptCacheMetadata metadata;  // user metadata without the reserved model-state keys
  std::optional<LMOutput::State> state;
};

// Raised by models that cannot continue from a restored prompt cache.
class ContinuationStateError : public std::runtime_error {
 public:
  enum class Kind { missingState, unsupportedBatchContinuation };

  static ContinuationStateError missingState(const std::string& model, const std::string& key);
  static ContinuationStateError unsupportedBatchContinuation(const std::string& model);

  Kind kind() const { return kind_; }
  const std::string& model() const { return model_; }
  const std::string& key() const { return key_; }
  std::string errorDescription() const { return what(); }

  bool operator==(const ContinuationStateError& other) const {
    return kind_ == other.kind_ && model_ == other.model_ && key_ == other.key_;
  }

 private:
  ContinuationStateError(Kind kind, std::string model, std::string key, const std::string& text)
      : std::runtime_error(text), kind_(kind), model_(std::move(model)), key_(std::move(key)) {}

  Kind kind_;
  std::string model_;
  std::string key_;
};

// Replaces the file only once the new one is complete on disk: a failed or killed save leaves
// the previous file whole (and a later save of the file removes what a killed one left).
void savePromptCache(const std::string& path, const KVCacheList& cache,
                     const PromptCacheMetadata& metadata = {},
                     const std::optional<LMOutput::State>& state = std::nullopt);

// A path that names no regular file (a named pipe, a device) is refused without being read.
PromptCacheSnapshot loadPromptCacheSnapshot(const std::string& path);

// Refuses a file that holds a model state.
std::pair<KVCacheList, PromptCacheMetadata> loadPromptCache(const std::string& path);

// The reader's class dispatch for one cache.
KVCachePtr restorePromptCacheLayer(const std::string& className,
                                   std::vector<mlx::core::array> state,
                                   const std::vector<std::string>& metaState);

// prepare(lengths) on every cache, the body, then finalize() on every cache (also when the body
// throws); only the body without lengths or caches.
template <typename Body>
auto withPreparedCache(const KVCacheList& cache, const std::optional<std::vector<int>>& lengths,
                       Body&& body) -> decltype(body()) {
  if (!lengths || cache.empty()) return body();
  for (const auto& c : cache) c->prepare(lengths);
  struct Finalizer {
    const KVCacheList& cache;
    ~Finalizer() {
      for (const auto& c : cache) c->finalize();
    }
  } finalizer{cache};
  return body();
}

}  // namespace VantrelCommon
