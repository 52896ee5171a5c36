#pragma once

// The object through which a loaded model is used: it owns one ModelContext and lets callers
// reach it one at a time, handing the access to waiting callers in the order they asked. Safe
// to share between threads. Not reentrant: an action must not call into its own container.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCacheStatus.h"
#include "VantrelCommon/load/ModelContext.h"
#include "runtime/AsyncMutex.h"

namespace VantrelCommon {

struct UserInput;

class ModelContainer {
 public:
  explicit ModelContainer(ModelContext context) : context_(std::move(context)) {}
  ModelContainer(const ModelContainer&) = delete;
  ModelContainer& operator=(const ModelContainer&) = delete;

  // Runs the action under the serial access with a copy of the context (action(context)), or
  // with its model and tokenizer (action(model, tokenizer)); returns or rethrows what it gives.
  template <class Action>
  auto perform(Action&& action) {
    runtime::AsyncMutexGuard guard(lock_);
    ModelContext copy = context_;
    if constexpr (std::is_invocable_v<Action&, ModelContext&>) {
      return action(copy);
    } else {
      return action(*copy.model, *copy.tokenizer);
    }
  }
  // The same with a value handed over to the action as its last argument.
  template <class Value, class Action>
  auto perform(Value value, Action&& action) {
    runtime::AsyncMutexGuard guard(lock_);
    ModelContext copy = context_;
    if constexpr (std::is_invocable_v<Action&, ModelContext&, Value&&>) {
      return action(copy, std::move(value));
    } else {
      return action(*copy.model, *copy.tokenizer, std::move(value));
    }
  }
  // Runs the action on the stored context itself; what it changes every later operation sees.
  template <class Action>
  void update(Action&& action) {
    runtime::AsyncMutexGuard guard(lock_);
    action(context_);
  }

  // Copies taken under the serial access; the work on them runs after its release.
  ModelConfiguration configuration();
  std::shared_ptr<const UserInputProcessor> processor();
  std::shared_ptr<const Tokenizer> tokenizer();
  // Throw ModelConfiguration::DirectoryError (the access already released).
  std::filesystem::path modelDirectory();
  std::filesystem::path tokenizerDirectory();

  LMInput prepare(UserInput input);
  std::string decode(const std::vector<std::int64_t>& tokenIds);
  std::string decode(std::span<const std::int64_t> tokens) {
    return decode(std::vector<std::int64_t>(tokens.begin(), tokens.end()));
  }
  // Special tokens added.
  std::vector<std::int64_t> encode(std::string_view text);
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<std::map<std::string, std::string>>& messages);
  // The model reports its cache layout while the access is held.
  KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters);

 private:
  template <class Field>
  Field read(Field ModelContext::*field) {
    runtime::AsyncMutexGuard guard(lock_);
    return context_.*field;
  }

  runtime::AsyncMutex lock_;
  ModelContext context_;
};

}  // namespace VantrelCommon
