#pragma once

// The object through which a loaded model is used: it owns one ModelContext and lets callers
// reach it one at a time, handing the access to waiting callers in the order they asked. Safe
// to share between threads. Not reentrant: an action must not call into its own container.

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCacheStatus.h"
#include "VantrelCommon/generate/Evaluate.h"
#include "VantrelCommon/generate/SerialAccessContainer.h"
#include "VantrelCommon/load/ModelContext.h"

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
    return context_.read([&](ModelContext& copy) {
      if constexpr (std::is_invocable_v<Action&, ModelContext&>) {
        return action(copy);
      } else {
        return action(*copy.model, *copy.tokenizer);
      }
    });
  }
  // The same with a value handed over to the action as its last argument.
  template <class Value, class Action>
  auto perform(Value value, Action&& action) {
    SendableBox<Value> box(std::move(value));
    return context_.read([&](ModelContext& copy) {
      if constexpr (std::is_invocable_v<Action&, ModelContext&, Value&&>) {
        return action(copy, box.consume());
      } else {
        return action(*copy.model, *copy.tokenizer, box.consume());
      }
    });
  }
  // Runs the action on the stored context itself; what it changes every later operation sees.
  template <class Action>
  void update(Action&& action) {
    context_.update([&](ModelContext& context) { action(context); });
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
  // A generation over the model's fresh caches, without generation components: the serial access
  // is held through the set-up and the prompt prefill only, and the token loop runs afterwards on
  // its own task. A caller that needs the model to itself for the whole generation calls the
  // generate entry point inside perform() and reads the stream there. Throws what the set-up and
  // the prefill throw (no stream then).
  GenerationStream<Generation> generate(
      LMInput input, const GenerateParameters& parameters,
      std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
      const std::optional<ToolDefinitions>& tools = std::nullopt);
  // Callers waiting for the serial access, not counting its holder.
  std::size_t waiterCount() const { return context_.waiterCount(); }
  // The model reports its cache layout while the access is held.
  KVCacheStatus cacheStatus(const std::optional<GenerateParameters>& parameters);

 private:
  template <class Field>
  Field read(Field ModelContext::*field) {
    return context_.read([&](ModelContext& copy) { return copy.*field; });
  }

  SerialAccessContainer<ModelContext> context_;
};

}  // namespace VantrelCommon
