/*
 * Runs one chat turn as a loop of generation rounds on a copy of the session's realized cache. A
 * round renders the instructions and transcript to a prompt, lets the reuse rules decide which
 * part of the caches survives, builds a plain or speculative iterator for the rest, forwards the
 * generated events and commits the outcome. Results of dispatched tool calls become the messages
 * of a further round; without them the turn ends. The copy shares its storages with the session
 * cache, so that cache is stored without a token record before they change.
 */
#include "VantrelCommon/session/ChatTurnRun.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <utility>

#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/generate/iterators/SpeculativeTokenIterator.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/load/PreparedInputSplitting.h"
#include "VantrelCommon/load/PromptCacheReuse.h"
#include "VantrelCommon/session/ChatGenerationRun.h"
#include "VantrelCommon/session/ChatSessionError.h"
#include "VantrelCommon/tools/ToolCallFormatTurns.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using Decision = PromptCacheReuseDecision;
using Tokens = std::vector<std::int64_t>;

// The run's copy of the realised cache.
struct TurnCaches {
  // Shared with the session's cache: a trim or prefill made here changes the same storage that the
  // stored cache points to.
  std::shared_ptr<KVCacheStorage> main;
  std::shared_ptr<KVCacheStorage> draft;
  std::optional<LMOutput::State> state;
  std::optional<ChatSessionConversation> conversation;

  ChatSessionRealizedCache realized() const { return {main, draft, state, conversation}; }
};

// What one loaded model is, read one short access of its container at a time.
struct TurnModel {
  explicit TurnModel(ModelContainer& container)
      : processor(container.processor()),
        tokenizer(container.tokenizer()),
        configuration(container.configuration()),
        model(container.perform([](ModelContext& context) { return context.model; })) {}

  std::shared_ptr<const UserInputProcessor> processor;
  std::shared_ptr<const Tokenizer> tokenizer;
  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
};

std::shared_ptr<KVCacheStorage> newStorage(LanguageModel& model,
                                           const GenerateParameters& parameters,
                                           const KVCachePlan& plan) {
  return std::make_shared<KVCacheStorage>(model.newCache(parameters), plan);
}

Tokens tokenList(const mx::array& tokens) {
  // Flattening accepts any shape, so {1, 5} gives 5 ids. MLX arrays are lazy, and the data pointer
  // can be read only after eval; the ids are copied out before the array goes away.
  mx::array flat = mx::astype(mx::reshape(tokens, {-1}), mx::int64);
  mx::eval(flat);
  const auto* data = flat.data<std::int64_t>();
  return Tokens(data, data + flat.size());
}

// A text-only input of the prompt from position on.
LMInput suffixInput(const Tokens& prompt, std::size_t position) {
  // position may equal the prompt's length, which gives an empty input that round() turns into
  // emptyPreparedInput; a larger one would form an invalid range.
  std::vector<std::int32_t> narrow(prompt.begin() + static_cast<std::ptrdiff_t>(position),
                                   prompt.end());
  return LMInput(mx::array(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32));
}

bool carriesPreparedMedia(const LMInput& input) {
  return input.image || input.video || input.audio;
}

bool allLeavesTrimmable(const TurnCaches& caches) {
  for (const auto* storage : {caches.main.get(), caches.draft.get()}) {
    if (!storage) continue;
    for (const auto& leaf : storage->cache()) {
      if (!leaf->isTrimmable()) return false;
    }
  }
  return true;
}

std::vector<CacheLayerKind> kinds(const std::vector<KVCacheLayerStatus>& layers) {
  std::vector<CacheLayerKind> out;
  for (const auto& layer : layers) out.push_back(layer.kind);
  return out;
}

// How the reuse rules left the round.
struct Reuse {
  LMInput input;
  int reusedPromptTokenCount = 0;
  // extend, extendWithoutDraft, split or rewind carried out: a prefix of the caches was kept.
  bool keptPrefix = false;
  bool forcedPlain = false;  // extendWithoutDraft
};

struct RoundFacts {
  bool carriesNewMedia = false;
  bool isToolResultContinuation = false;
  std::optional<int> structuredToolCallCount;
};

// Decides and applies what the caches keep; leaves the conversation's token record reset to
// what the caches hold once the round's input is prefilled.
Reuse reusePromptCache(const LMInput& prepared, TurnCaches& caches, LanguageModel& model,
                       const GenerateParameters& parameters, const KVCachePlan& plan,
                       const PromptCacheReuseRules& rules, const RoundFacts& facts,
                       bool usesSpeculativeDecoding) {
  ChatSessionConversation& conversation = *caches.conversation;
  const Tokens prompt = tokenList(prepared.text.tokens);
  const auto* splitting = dynamic_cast<const PreparedInputSplitting*>(&model);
  const PromptCacheTurn turn{.promptTokens = prompt,
                             .carriesNewMedia = facts.carriesNewMedia,
                             .carriesPreparedMedia = carriesPreparedMedia(prepared),
                             .carriesAttentionMask = prepared.text.mask.has_value(),
                             .carriesModelState = caches.state.has_value(),
                             .isToolResultContinuation = facts.isToolResultContinuation,
                             .previousGenerationUncommittedTokens = conversation.uncommittedTokens,
                             .structuredToolCallCount = facts.structuredToolCallCount,
                             .usesSpeculativeDecoding = usesSpeculativeDecoding,
                             .canSplitPreparedMedia = splitting != nullptr};
  const auto cached = static_cast<int>(conversation.cachedTokens.size());
  // The counts expose a record that does not describe the storage. After forgetTokens() or
  // storeWithoutRecord() the record has 0 ids while main may have processed 120, so
  // cacheMatchesTokens is false; two empty ones match.
  const PromptCacheState state{
      .cachedTokens = conversation.cachedTokens,
      .processedTokenCount = caches.main->processedTokenCount(),
      .cacheMatchesTokens = caches.main->processedTokenCount() == cached,
      .hasDraftCache = caches.draft != nullptr,
      .draftCacheMatches = !caches.draft || caches.draft->processedTokenCount() == cached,
      .cachesTrimmable = allLeavesTrimmable(caches)};
  const Decision decision = evaluatePromptCacheReuseRules(rules, turn, state);

  std::optional<Reuse> reuse;
  Tokens record = prompt;
  switch (decision.kind) {
    case Decision::Kind::extendWithoutDraftCache:
      // The draft goes, and the flag set below keeps makeIterator from starting another one in
      // this round.
      caches.draft.reset();
      [[fallthrough]];
    case Decision::Kind::extendCachedPrefix:
      reuse =
          Reuse{suffixInput(prompt, static_cast<std::size_t>(decision.position)), decision.position,
                true, decision.kind == Decision::Kind::extendWithoutDraftCache};
      record = decision.history;
      break;
    case Decision::Kind::appendMedia:
      if (splitting) {
        auto split = splitting->splitPreparedInput(prepared, decision.position);
        // The model's split is taken only when its text is exactly the prompt's tail: at position
        // 40 of 100 ids, the last 60. Otherwise reuse stays empty and the caches are rebuilt.
        if (split && tokenList(split->text.tokens) ==
                         Tokens(prompt.begin() + decision.position, prompt.end())) {
          reuse = Reuse{std::move(*split), decision.position, true, false};
          record = decision.history;
        }
      }
      break;
    case Decision::Kind::rewind: {
      bool kept = true;
      for (const auto& storage : {caches.main, caches.draft}) {
        if (!storage) continue;
        // trim() stands first in the condition so that both storages are trimmed even after one
        // has failed. With 120 tokens and a trimCount of 20, each must report 20 trimmed and 100
        // left; a shortfall leads to the rebuild below.
        kept = storage->trim(decision.trimCount) == decision.trimCount &&
               storage->processedTokenCount() == decision.position && kept;
      }
      if (kept) {
        reuse = Reuse{suffixInput(prompt, static_cast<std::size_t>(decision.position)),
                      decision.position, true, false};
      }
      break;
    }
    case Decision::Kind::fillEmptyCache:
      reuse = Reuse{prepared};
      break;
    case Decision::Kind::rebuild:
      break;
  }
  // Also reached when a split or a rewind did not work out. The draft and the model state belong
  // to the discarded tokens, so they go with the main storage.
  if (!reuse) {
    caches.main = newStorage(model, parameters, plan);
    caches.draft.reset();
    caches.state.reset();
    reuse = Reuse{prepared};
  }
  // Written ahead of the prefill so that commit() can subtract it: a record of 100 and 104
  // processed tokens mean that 4 generated ones went into the cache.
  conversation.cachedTokens = std::move(record);
  conversation.uncommittedTokens.clear();
  return std::move(*reuse);
}

// The draft model at hand for a speculative round, and whether the session has to keep it.
struct DraftModel {
  std::shared_ptr<ModelContainer> container;
  std::shared_ptr<LanguageModel> model;
  bool isNew = false;  // the session's draft container was empty
};

DraftModel obtainDraftModel(const SpeculativeDecodingConfig& configuration,
                            DraftModelContainer& draftContainer) {
  DraftModel draft;
  draft.container =
      draftContainer.read([](std::shared_ptr<ModelContainer>& value) { return value; });
  if (!draft.container) {
    draft.isNew = true;
    draft.container = configuration.loadDraftModel();
  }
  draft.model = draft.container->perform([](ModelContext& context) { return context.model; });
  return draft;
}

// What an exceeded budget means for the round: go on (allow), plain (false), or the error.
bool continuesAfterBudget(const std::optional<SpeculativeDecodingMemoryEvaluation>& exceeded) {
  if (!exceeded) return true;
  switch (exceeded->action) {
    case SpeculativeDecodingMemoryAction::allow:
      return true;
    case SpeculativeDecodingMemoryAction::fallbackToDefault:
      return false;
    case SpeculativeDecodingMemoryAction::fail:
      break;
  }
  throw SpeculativeDecodingMemoryError(*exceeded);
}

bool hasNewMedia(const std::vector<Chat::Message>& messages) {
  return std::any_of(messages.begin(), messages.end(), [](const Chat::Message& message) {
    return !message.images.empty() || !message.videos.empty() || !message.audios.empty();
  });
}

bool isToolResultContinuation(const std::vector<Chat::Message>& newMessages,
                              const std::optional<ChatSessionConversation>& conversation) {
  // Must run before the new messages join the transcript, since the last message there has to be
  // the assistant's calls that the tool results answer.
  const auto tool = std::find_if(newMessages.begin(), newMessages.end(), [](const auto& message) {
    return message.role == Chat::Message::Role::tool;
  });
  if (tool == newMessages.end() || !conversation || conversation->messages.empty()) return false;
  const auto& last = conversation->messages.back();
  const auto* calls = last.tool ? last.tool->calls() : nullptr;
  return calls && !calls->empty();
}

// One turn's state across its rounds.
class TurnRun {
 public:
  TurnRun(ChatSessionCache& cache, const ChatTurnInputs& inputs, const ChatTurnOutput& output,
          const std::stop_token& cancellation)
      : cache_(cache),
        inputs_(inputs),
        output_(output),
        cancellation_(cancellation),
        model_(*inputs.model),
        plan_(inputs.parameters.kvCachePlan()) {
    if (inputs.instructions) systemPrefix_.push_back(Chat::Message::system(*inputs.instructions));
    parameters_ = inputs.parameters;
    parameters_.prefill.cancellation = cancellation;
  }

  // Every array operation of the turn outside its generations (cache trims and new caches,
  // prompt slices) runs on a framework stream that any thread may evaluate later.
  void run(SendableBox<std::vector<Chat::Message>>& box) {
    const GenerationArrayStream turnStream;
    turnStream.run([&] { runRounds(box); });
  }

 private:
  void runRounds(SendableBox<std::vector<Chat::Message>>& box) {
    resolveCache();
    auto newMessages = box.consume();
    if (model_.configuration.toolCallFormat) {
      rules_ = promptCacheReuseRules(*model_.configuration.toolCallFormat, model_.tokenizer);
    }
    const auto& defaults = defaultPromptCacheReuseRules();
    rules_.insert(rules_.end(), defaults.begin(), defaults.end());
    // Without new messages no round runs, but the caches are still realized and stored, and the
    // stream finishes normally.
    if (!newMessages.empty()) {
      while (auto next = round(std::move(newMessages))) newMessages = std::move(*next);
    }
    // Skipped when a round throws; the session then keeps what was stored last. It precedes
    // finish(), so the cache is up to date when the end is signalled.
    store();
    output_.finish();
  }

  void store() { cache_ = ChatSessionCache::kvcache(caches_.realized()); }

  void resolveCache() {
    if (const auto* realized = cache_.kvcache()) {
      const KVCacheStatus planned = model_.model->cacheStatus(inputs_.parameters);
      caches_ = {realized->main, realized->draft, realized->state, realized->conversation};
      const bool sameLayout =
          caches_.main->plan() == plan_ &&
          kinds(kvCacheLayerStatuses(caches_.main->cache(), caches_.main->plan().configuration)) ==
              kinds(planned.layers);
      // Caches without a transcript cannot be rebuilt, so a differing plan has to be an error.
      // With a transcript, a different plan or layer kind leads to new storage, and the next
      // prompt refills it. When the layout agrees, the check still covers the draft's plan.
      if (!caches_.conversation || sameLayout) {
        validateCachePlan(plan_, *caches_.main, caches_.draft.get());
      } else {
        caches_.main = newStorage(*model_.model, inputs_.parameters, plan_);
        caches_.draft.reset();
        caches_.state.reset();
        // The messages stay; the token ids must go, as the new storage holds none of them.
        caches_.conversation->forgetTokens();
      }
      return;
    }
    const auto* history = cache_.history();
    caches_.main = newStorage(*model_.model, inputs_.parameters, plan_);
    // history points into cache_, which store() replaces, so the messages are copied first.
    caches_.conversation =
        ChatSessionConversation{history ? *history : std::vector<Chat::Message>{}};
    store();
  }

  // One generation round; the next round's new messages when tool results continue the turn.
  std::optional<std::vector<Chat::Message>> round(std::vector<Chat::Message> newMessages) {
    RoundFacts facts{
        .carriesNewMedia = hasNewMedia(newMessages),
        .isToolResultContinuation = isToolResultContinuation(newMessages, caches_.conversation)};
    std::vector<Chat::Message> prompt = systemPrefix_;
    if (caches_.conversation) {
      auto& messages = caches_.conversation->messages;
      // The transcript without this round's messages, for storeWithoutRecord(); from the second
      // round on it includes the calls committed by the round before.
      committedMessages_ = messages;
      messages.insert(messages.end(), newMessages.begin(), newMessages.end());
      prompt.insert(prompt.end(), messages.begin(), messages.end());
    } else {
      // Caches from outside come without a transcript, so the prompt consists of the instructions
      // and this round's messages and is prefilled behind what the caches hold.
      prompt.insert(prompt.end(), newMessages.begin(), newMessages.end());
    }
    if (model_.configuration.toolCallFormat) {
      facts.structuredToolCallCount =
          toolCallFrameCount(*model_.configuration.toolCallFormat, prompt);
    }
    const LMInput prepared = model_.processor->prepare(UserInput::fromChat(
        std::move(prompt), inputs_.processing, inputs_.templateTools, inputs_.additionalContext));

    const auto& speculative = inputs_.speculativeDecoding;
    // The budget check on the estimate comes before the caches change.
    std::optional<SpeculativeDecodingMemoryEvaluation> estimateExceeded;
    std::int64_t mainBytes = 0;
    if (speculative) {
      mainBytes = SpeculativeDecodingMemoryPolicy::modelWeightBytes(*model_.model);
      // The result is merely noted here, and makeIterator acts on it. Without an estimate, the
      // check waits for the loaded draft model.
      const auto estimate = speculative->estimatedDraftModelBytes();
      if (estimate && speculative->memoryPolicy()) {
        estimateExceeded =
            exceededSpeculativeBudget(*speculative->memoryPolicy(), mainBytes, *estimate);
      }
    }

    Reuse reuse{prepared};
    if (caches_.conversation) {
      // Until this round is committed, the stored record vouches for nothing: a round that
      // trims or prefills and then fails leaves the next turn to rebuild.
      storeWithoutRecord();
      reuse = reusePromptCache(prepared, caches_, *model_.model, inputs_.parameters, plan_, rules_,
                               facts, speculative.has_value());
    }
    if (reuse.input.text.tokens.size() < 1) throw ChatSessionError::emptyPreparedInput();

    GenerationArrayStream arrayStream;
    auto iterator = makeIterator(prepared, reuse, estimateExceeded, mainBytes, arrayStream);
    // Read after makeIterator, which may swap the suffix for the whole prompt. With 80 of 100
    // tokens reused this is 20; after such a swap it is 100.
    const auto promptTokenCount = static_cast<std::int64_t>(reuse.input.text.tokens.size());
    ChatGenerationRun run = makeGenerationRun(
        promptTokenCount, model_.configuration, model_.tokenizer, std::move(iterator),
        std::move(arrayStream), inputs_.decoderTools, inputs_.parameters.toolCallPolicy);

    ChatTurnOutcome outcome;
    std::vector<ToolCall> dispatchCalls;
    // A generation that fails throws its error here, after its pieces: the turn ends with it and
    // the round is not committed.
    while (auto event = run.stream.next(cancellation_)) {
      if (auto chunk = event->chunk()) {
        outcome.text += *chunk;
      } else if (auto info = event->info()) {
        outcome.stopReason = info->stopReason;
        if (reuse.reusedPromptTokenCount >= 1) {
          info->cachedPromptTokenCount = reuse.reusedPromptTokenCount;
          *event = Generation::info(std::move(*info));
        }
      } else if (auto call = event->toolCall()) {
        outcome.toolCalls.push_back(*call);
        if (inputs_.toolDispatch) dispatchCalls.push_back(std::move(*call));
      } else if (auto rejected = event->rejectedToolCall()) {
        outcome.rejectedToolCalls.push_back(std::move(*rejected));
      }
      // A false result means that the consumer has gone, so generation is stopped and the round is
      // marked to keep commit() from accepting it.
      if (!output_.yield(*event)) {
        run.task.cancel();
        outcome.wasCancelled = true;
        break;
      }
    }
    // A stop can end the loop in the same way as the normal end, so the token is checked again
    // before the outcome is judged.
    if (cancellation_.stop_requested()) {
      run.task.cancel();
      outcome.wasCancelled = true;
    }
    const Tokens generated = run.value();
    if (caches_.conversation) {
      // The return value is not needed, as dispatch() judges the outcome itself. A round that is
      // turned down loses its token record but keeps its new messages in the transcript.
      caches_.conversation->commit(outcome, generated, caches_.main->processedTokenCount());
    }
    return dispatch(outcome, dispatchCalls);
  }

  // The caches with the transcript as it stood before the round and no token record.
  void storeWithoutRecord() {
    // Only the stored copy loses its record; caches_ keeps it for the reuse decision that follows.
    auto realized = caches_.realized();
    realized.conversation = ChatSessionConversation{committedMessages_};
    cache_ = ChatSessionCache::kvcache(std::move(realized));
  }

  // Plain, or speculative when the configuration, the round and the budget allow it.
  std::unique_ptr<TokenIteratorProtocol> makeIterator(
      const LMInput& prepared, Reuse& reuse,
      const std::optional<SpeculativeDecodingMemoryEvaluation>& estimateExceeded,
      std::int64_t mainBytes, const GenerationArrayStream& arrayStream) {
    const auto& speculative = inputs_.speculativeDecoding;
    const bool media = carriesPreparedMedia(prepared);
    bool candidate = false;
    if (speculative) {
      const bool estimatePasses =
          !estimateExceeded ||
          estimateExceeded->action != SpeculativeDecodingMemoryAction::fallbackToDefault;
      // A draft started now would lack the prefix that main keeps, so both caches have to start
      // over together.
      const bool freshPair =
          caches_.conversation && reuse.keptPrefix && !caches_.draft && estimatePasses;
      // Main has tokens but there is no draft: speculate only as a fresh pair. With media the
      // round is plain and drops the draft, which would miss this prompt. Otherwise the draft
      // exists or both start empty, and the round may speculate unless the reuse rules forced it
      // plain.
      if (!caches_.draft && caches_.main->processedTokenCount() >= 1) {
        candidate = !media && !reuse.forcedPlain && freshPair;
      } else if (media) {
        caches_.draft.reset();
      } else {
        candidate = !reuse.forcedPlain;
      }
      // The budget is asked about only for a candidate, so a round that is plain anyway does not
      // fail on it.
      if (candidate && continuesAfterBudget(estimateExceeded)) {
        if (auto iterator = speculativeIterator(*speculative, prepared, reuse, freshPair, mainBytes,
                                                arrayStream)) {
          return iterator;
        }
      }
    }
    // Also the way out when the real draft size is over budget. A draft cache that is still there
    // falls behind: with both at 100 and main going on to 130, the next reuse decision gets
    // draftCacheMatches as false.
    return arrayStream.run([&]() -> std::unique_ptr<TokenIteratorProtocol> {
      return std::make_unique<TokenIterator>(reuse.input, model_.model, caches_.main, caches_.state,
                                             parameters_, inputs_.components);
    });
  }

  // Null when the real sizes exceed the budget under fallbackToDefault.
  std::unique_ptr<TokenIteratorProtocol> speculativeIterator(
      const SpeculativeDecodingConfig& speculative, const LMInput& prepared, Reuse& reuse,
      bool freshPair, std::int64_t mainBytes, const GenerationArrayStream& arrayStream) {
    DraftModel draft = obtainDraftModel(speculative, *inputs_.draftContainer);
    // The loaded weights are measured even if the estimate passed. Returning here leaves the
    // caches, the reuse and the draft container as they were, so the plain iterator can go ahead.
    if (const auto& policy = speculative.memoryPolicy()) {
      const auto draftBytes = SpeculativeDecodingMemoryPolicy::modelWeightBytes(*draft.model);
      if (!continuesAfterBudget(exceededSpeculativeBudget(*policy, mainBytes, draftBytes))) {
        return nullptr;
      }
    }
    if (draft.isNew) {
      inputs_.draftContainer->update([&](std::shared_ptr<ModelContainer>& value) {
        if (!value) value = draft.container;
      });
    }
    // Gives up the kept prefix: both storages start empty and the whole prompt is prefilled into
    // each, so no tokens count as reused and the old model state no longer applies.
    if (freshPair) {
      caches_.main = newStorage(*model_.model, inputs_.parameters, plan_);
      caches_.draft = newStorage(*draft.model, inputs_.parameters, plan_);
      caches_.state.reset();
      reuse.input = prepared;
      reuse.reusedPromptTokenCount = 0;
      // The session cache still points to the storage just replaced.
      storeWithoutRecord();
    } else if (!caches_.draft) {
      // Main is empty on this path, so an empty draft is level with it.
      caches_.draft = newStorage(*draft.model, inputs_.parameters, plan_);
      if (caches_.conversation) {
        storeWithoutRecord();
      } else {
        store();
      }
    }
    return arrayStream.run([&]() -> std::unique_ptr<TokenIteratorProtocol> {
      return std::make_unique<SpeculativeTokenIterator>(
          reuse.input, model_.model, draft.model, caches_.main, caches_.draft, caches_.state,
          parameters_, speculative.numDraftTokens(), inputs_.components);
    });
  }

  // After the commit: the error of a rejected call, the next round's messages, or the end.
  std::optional<std::vector<Chat::Message>> dispatch(const ChatTurnOutcome& outcome,
                                                     const std::vector<ToolCall>& calls) {
    // Comes before the dispatch, so one rejected call also keeps the round's valid calls from
    // running.
    if (!outcome.rejectedToolCalls.empty()) {
      if (output_.throwsOnRejectedToolCall || inputs_.toolDispatch) {
        // The throw bypasses the store() in runRounds. Of several rejected calls, the first is
        // reported.
        store();
        throw RejectedToolCallError(outcome.rejectedToolCalls.front());
      }
      return std::nullopt;
    }
    if (!inputs_.toolDispatch || calls.empty() || cancellation_.stop_requested()) {
      return std::nullopt;
    }
    std::vector<Chat::Message> next;
    // commit() records the assistant's calls in a transcript; without one, the next prompt needs
    // them here in front of their results.
    if (!caches_.conversation) next.push_back(Chat::Message::assistant("", {}, {}, calls));
    // Calls run one after another in the order generated. An exception from one ends the turn and
    // discards the results before it.
    for (const auto& call : calls) {
      next.push_back(
          Chat::Message::toolResult(inputs_.toolDispatch(call), call.id, call.function.name));
    }
    return next;
  }

  ChatSessionCache& cache_;
  const ChatTurnInputs& inputs_;
  const ChatTurnOutput& output_;
  const std::stop_token& cancellation_;
  TurnModel model_;
  KVCachePlan plan_;
  GenerateParameters parameters_;  // with the turn's cancellation for the prefill
  std::vector<Chat::Message> systemPrefix_;
  PromptCacheReuseRules rules_;
  TurnCaches caches_;
  std::vector<Chat::Message> committedMessages_;  // the transcript before the current round
};

}  // namespace

void validateCachePlan(const KVCachePlan& plan, const KVCacheStorage& main,
                       const KVCacheStorage* draft) {
  // A null draft is not checked. The error carries the configurations alone, so when just the
  // request source differs, its two values are equal.
  const KVCachePlan& realized = main.plan();
  if (realized.configuration != plan.configuration ||
      realized.requestSource != plan.requestSource || (draft && !(draft->plan() == plan))) {
    throw ChatSessionError::kvCacheConfigurationChanged(realized.configuration, plan.configuration);
  }
}

void runTurn(ChatSessionCache& cache, const ChatTurnInputs& inputs,
             SendableBox<std::vector<Chat::Message>>& newMessages, const ChatTurnOutput& output,
             const std::stop_token& cancellation) {
  // The run lives for this one call and changes cache in place. An error from a round passes to
  // the caller without output.finish() having been called.
  TurnRun(cache, inputs, output, cancellation).run(newMessages);
}

}  // namespace VantrelCommon
