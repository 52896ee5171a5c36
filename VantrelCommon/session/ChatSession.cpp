/*
 * Runs each chat turn on a detached thread of its own and lets these threads use one shared cache
 * state strictly one after another. startTurn copies the settings, draws a ticket on the caller's
 * thread and starts the new thread, which waits for its ticket, locks cache_ and calls runTurn;
 * events travel back through the stream the caller was given. clear and synchronize queue with the
 * same tickets, while cacheStatus, kvCacheRuntimeReport and saveCache only take the lock and so
 * may slip in between queued turns.
 */
#include "VantrelCommon/session/ChatSession.h"

#include <mlx/mlx.h>

#include <condition_variable>
#include <set>
#include <system_error>
#include <thread>

#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/generate/GenerationTask.h"

namespace VantrelCommon {
namespace {

template <class T>
std::vector<T> listOf(std::optional<T> value) {
  std::vector<T> list;
  if (value) list.push_back(std::move(*value));
  return list;
}

Chat::Message message(std::string prompt, Chat::Message::Role role,
                      std::vector<UserInput::Image> images, std::vector<UserInput::Video> videos,
                      std::vector<UserInput::Audio> audios) {
  return {role, std::move(prompt), std::move(images), std::move(videos), std::move(audios), {}};
}

std::optional<std::string> chunkText(const Generation& event) {
  return event.chunk();
}

std::optional<Generation> sameEvent(const Generation& event) {
  return event;
}

}  // namespace

// Fixes the order in which threads reach the session lock, since a mutex alone promises no order
// among its waiters. A ticket may go ahead once admitted equals it, and must then be passed on by
// one admitNext or skip; without that call every later ticket waits forever. Turns share ownership
// of it, so it outlives the session if they do.
struct ChatSession::TurnOrder {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t issued = 0;
  std::uint64_t admitted = 0;

  std::uint64_t ticket() {
    std::lock_guard guard(mutex);
    return issued++;
  }
  void waitFor(std::uint64_t ticket) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return admitted == ticket; });
  }
  void admitNext() {
    {
      std::lock_guard guard(mutex);
      advance();
    }
    // Each waiter looks for a different number, so waking just one could wake the wrong thread and
    // leave the right one asleep.
    changed.notify_all();
  }
  // A turn that never started gives up its place.
  void skip(std::uint64_t ticket) {
    {
      std::lock_guard guard(mutex);
      // At the front nobody else would move the queue on, so it advances here; a ticket further
      // back is only noted, because the turns before it still have to run.
      if (admitted == ticket) {
        advance();
      } else {
        skipped.insert(ticket);
      }
    }
    changed.notify_all();
  }

 private:
  // Needs mutex held. With admitted at 0 and skipped holding 1 and 2, one call goes to 1, erases 1
  // and 2 in turn and stops at 3, so an abandoned ticket never blocks the queue.
  void advance() {
    ++admitted;
    while (skipped.erase(admitted) == 1) ++admitted;
  }
  std::set<std::uint64_t> skipped;
};

// The other constructors all end up here. Members are initialised in the order of their
// declaration, so loadedDraftModel_ reads settings.speculativeDecoding before speculativeDecoding_
// moves it away; swapping those two declarations would make it read a moved-from value.
ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions, Cache cache, Settings settings)
    : instructions(std::move(instructions)),
      processing(std::move(settings.processing)),
      generateParameters(std::move(settings.generateParameters)),
      components(std::move(settings.components)),
      additionalContext(std::move(settings.additionalContext)),
      tools(std::move(settings.tools)),
      toolDispatch(std::move(settings.toolDispatch)),
      model_(std::move(model)),
      turnOrder_(std::make_shared<TurnOrder>()),
      cache_(std::make_shared<SerialAccessContainer<Cache>>(std::move(cache))),
      loadedDraftModel_(std::make_shared<DraftModelContainer>(
          settings.speculativeDecoding ? settings.speculativeDecoding->draftModel() : nullptr)),
      speculativeDecoding_(std::move(settings.speculativeDecoding)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions, Settings settings)
    : ChatSession(std::move(model), std::move(instructions), Cache::empty(), std::move(settings)) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions,
                         Settings settings)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions),
                  std::move(settings)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, Settings settings)
    : ChatSession(std::move(model), std::move(instructions), Cache::history(std::move(history)),
                  std::move(settings)) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions,
                         std::vector<Chat::Message> history, Settings settings)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions),
                  std::move(history), std::move(settings)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions, KVCacheList cache,
                         std::optional<LMOutput::State> state, Settings settings)
    : ChatSession(std::move(model), std::move(instructions),
                  adopted(std::move(cache), std::move(state), settings.generateParameters),
                  std::move(settings)) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions,
                         KVCacheList cache, std::optional<LMOutput::State> state, Settings settings)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions),
                  std::move(cache), std::move(state), std::move(settings)) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model,
                         std::optional<std::string> instructions, PromptCacheSnapshot promptCache,
                         Settings settings)
    : ChatSession(std::move(model), std::move(instructions), std::move(promptCache.cache),
                  std::move(promptCache.state), std::move(settings)) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions,
                         PromptCacheSnapshot promptCache, Settings settings)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions),
                  std::move(promptCache), std::move(settings)) {}

ChatSession::Cache ChatSession::adopted(KVCacheList cache, std::optional<LMOutput::State> state,
                                        const GenerateParameters& parameters) {
  KVCachePlan plan;
  try {
    plan = parameters.kvCachePlan();
  } catch (const std::exception&) {
    // An invalid setting is reported by the first turn, not here.
    plan = KVCachePlan::disabled();
  }
  // Arrays made on the caller's thread are evaluated there: the turns run on other threads.
  std::vector<mlx::core::array> arrays;
  for (const auto& leaf : cache) {
    for (auto& array : leaf->innerState()) arrays.push_back(array);
  }
  mlx::core::eval(arrays);
  return Cache::kvcache(
      {std::make_shared<KVCacheStorage>(std::move(cache), plan), nullptr, std::move(state), {}});
}

// map turns a generation event into a stream element, or gives nullopt to drop it. The call does
// not wait for the turn: an error in the turn, or in starting its thread, reaches the caller
// through the stream.
template <class Element>
ChatStream<Element> ChatSession::startTurn(
    std::vector<Chat::Message> messages,
    std::function<std::optional<Element>(const Generation&)> map, bool throwsOnRejectedToolCall) {
  auto stream = std::make_shared<ChatStreamState<Element>>();
  const ChatStreamContinuation<Element> continuation(stream);
  // The settings are copied on the caller's thread, so changing one after this call does not
  // affect the turn, even while it is still queued.
  ChatTurnInputs inputs{.model = model_,
                        .instructions = instructions,
                        .parameters = generateParameters,
                        .processing = processing,
                        .templateTools = tools,
                        .additionalContext = additionalContext,
                        .speculativeDecoding = speculativeDecoding_,
                        .components = components,
                        .decoderTools = std::nullopt,
                        .draftContainer = loadedDraftModel_,
                        .toolDispatch = toolDispatch};
  auto task = std::make_shared<GenerationTask::State>();
  // Only a cancelled stream requests a stop; a normal finish does not. Waiting for a ticket
  // ignores the request, so a turn cancelled while queued still keeps its place and passes it on.
  continuation.setOnTermination([task](runtime::ChannelTermination termination) {
    if (termination == runtime::ChannelTermination::cancelled) task->stop.request_stop();
  });
  // What the turn holds; released before the turn counts as done, so that nothing of it
  // outlives a process that waits for the turn at exit.
  struct Work {
    std::shared_ptr<TurnOrder> order;
    std::uint64_t ticket;
    std::shared_ptr<SerialAccessContainer<Cache>> cache;
    ChatTurnInputs inputs;
    SendableBox<std::vector<Chat::Message>> box;
    ChatStreamContinuation<Element> continuation;
    std::function<std::optional<Element>(const Generation&)> map;
    bool throwsOnRejectedToolCall;
  };
  // Drawn here and not in the new thread, so that the order follows the calls and not the
  // scheduling of the threads.
  const std::uint64_t ticket = turnOrder_->ticket();
  std::unique_ptr<Work> work(new Work{turnOrder_, ticket, cache_, std::move(inputs),
                                      SendableBox<std::vector<Chat::Message>>(std::move(messages)),
                                      continuation, std::move(map), throwsOnRejectedToolCall});
  trackRunningTask(task);
  auto body = [work = std::move(work), task]() mutable {
    // An event that map drops returns true, just like a delivered one; otherwise the
    // continuation's answer is passed on. These lambdas reach through work, so output must not be
    // used after work.reset().
    const ChatTurnOutput output{.yield =
                                    [&](const Generation& event) {
                                      auto element = work->map(event);
                                      return !element ||
                                             work->continuation.yield(std::move(*element));
                                    },
                                .finish = [&] { work->continuation.finish(); },
                                .throwsOnRejectedToolCall = work->throwsOnRejectedToolCall};
    const std::stop_token cancellation = task->stop.get_token();
    work->order->waitFor(work->ticket);
    try {
      work->cache->update([&](Cache& value) {
        // Called under the session lock: the next ticket wakes up but then blocks on that lock
        // until this turn ends. Before taking the lock, this call would let the next turn
        // overtake; after runTurn, an exception would skip it and stall the queue.
        work->order->admitNext();
        auto& inputs = work->inputs;
        // A dispatcher always comes with a tool list for the tool-call processor.
        inputs.decoderTools = inputs.toolDispatch ? inputs.templateTools.value_or(ToolDefinitions{})
                                                  : inputs.templateTools;
        runTurn(value, inputs, work->box, output, cancellation);
      });
    } catch (...) {
      // An exception that leaves a thread's function terminates the process, so the error is
      // handed to the stream instead.
      work->continuation.finish(std::current_exception());
    }
    work.reset();
    task->markDone();
  };
  try {
    // The thread owns what it needs through work and task and never touches the session object, so
    // the session may be destroyed while the turn runs.
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    // No thread (out of threads): the turn ends with the error before it began.
    turnOrder_->skip(ticket);
    task->markDone();
    continuation.finish(std::current_exception());
  }
  return ChatStream<Element>(std::move(stream));
}

std::string ChatSession::respondTo(ChatStream<std::string> stream) {
  std::string reply;
  while (auto piece = stream.next()) reply += *piece;
  return reply;
}

std::string ChatSession::respond(std::string prompt, Role role,
                                 std::vector<UserInput::Image> images,
                                 std::vector<UserInput::Video> videos,
                                 std::vector<UserInput::Audio> audios) {
  return respondTo(streamResponse(std::move(prompt), role, std::move(images), std::move(videos),
                                  std::move(audios)));
}

std::string ChatSession::respond(std::string prompt, Role role,
                                 std::optional<UserInput::Image> image,
                                 std::optional<UserInput::Video> video,
                                 std::optional<UserInput::Audio> audio) {
  return respond(std::move(prompt), role, listOf(std::move(image)), listOf(std::move(video)),
                 listOf(std::move(audio)));
}

std::string ChatSession::respond(std::vector<Chat::Message> messages) {
  return respondTo(streamResponse(std::move(messages)));
}

ChatStream<std::string> ChatSession::streamResponse(std::string prompt, Role role,
                                                    std::vector<UserInput::Image> images,
                                                    std::vector<UserInput::Video> videos,
                                                    std::vector<UserInput::Audio> audios) {
  return streamResponse(
      {message(std::move(prompt), role, std::move(images), std::move(videos), std::move(audios))});
}

ChatStream<std::string> ChatSession::streamResponse(std::string prompt,
                                                    std::optional<UserInput::Image> image,
                                                    std::optional<UserInput::Video> video,
                                                    std::optional<UserInput::Audio> audio) {
  return streamResponse(std::move(prompt), Role::user, listOf(std::move(image)),
                        listOf(std::move(video)), listOf(std::move(audio)));
}

// chunkText lets only text through, so true turns a rejected tool call into an error of the
// stream. streamDetails passes every event on unchanged and sets the flag to false.
ChatStream<std::string> ChatSession::streamResponse(std::vector<Chat::Message> messages) {
  return startTurn<std::string>(std::move(messages), chunkText, true);
}

ChatStream<Generation> ChatSession::streamDetails(std::string prompt, Role role,
                                                  std::vector<UserInput::Image> images,
                                                  std::vector<UserInput::Video> videos,
                                                  std::vector<UserInput::Audio> audios) {
  return streamDetails(
      {message(std::move(prompt), role, std::move(images), std::move(videos), std::move(audios))});
}

ChatStream<Generation> ChatSession::streamDetails(std::vector<Chat::Message> messages) {
  return startTurn<Generation>(std::move(messages), sameEvent, false);
}

// With turns 4 and 5 queued, this draws 6, waits until turn 5 is inside the lock, then blocks on
// the lock until 5 is done. It must not be called from code running inside a turn of the same
// session, which would wait for itself.
template <class Body>
void ChatSession::afterEarlierTurns(Body body) {
  const std::uint64_t ticket = turnOrder_->ticket();
  turnOrder_->waitFor(ticket);
  cache_->update([&](Cache& value) {
    turnOrder_->admitNext();
    body(value);
  });
}

void ChatSession::clear() {
  afterEarlierTurns([](Cache& value) { value = Cache::empty(); });
}

// The empty body is enough: getting the lock in ticket order already means that the earlier turns
// have let go of the cache state.
void ChatSession::synchronize() {
  afterEarlierTurns([](Cache&) {});
}

KVCacheStatus ChatSession::cacheStatus() {
  const GenerateParameters parameters = generateParameters;
  // Takes the lock without a ticket, so it waits for a running turn but not for the whole queue.
  // An unprefilled transcript counts as having no caches and gives nullopt; the model is then
  // asked after the session lock is released.
  auto realized = cache_->update([](Cache& value) -> std::optional<KVCacheStatus> {
    const auto* cache = value.kvcache();
    if (!cache) return std::nullopt;
    return KVCacheStatus(cache->main->cache(), cache->main->plan(), KVCacheStatus::Phase::realized,
                         cache->main->processedTokenCount());
  });
  if (realized) return std::move(*realized);
  return model_->cacheStatus(parameters);
}

std::optional<KVCacheRuntimeReport> ChatSession::kvCacheRuntimeReport() {
  // Computed before locking, so invalid parameters throw at once instead of after a running turn.
  const KVCachePlan plan = generateParameters.kvCachePlan();
  return cache_->update([&](Cache& value) -> std::optional<KVCacheRuntimeReport> {
    const auto* cache = value.kvcache();
    if (!cache) return std::nullopt;
    // Checks the existing caches against the plan of the current parameters, which may have
    // changed since the caches were made. It comes before the test for a missing configuration, so
    // a mismatch throws even where the result would be nullopt.
    validateCachePlan(plan, *cache->main, cache->draft.get());
    const auto& configuration = cache->main->plan().configuration;
    if (!configuration) return std::nullopt;
    validateKVCacheCompatibility(cache->main->cache(), *configuration);
    return KVCacheRuntimeReport{*configuration,
                                kvCacheLayerStatuses(cache->main->cache(), configuration),
                                cache->main->processedTokenCount()};
  });
}

// The lock is held while the file is written, so no turn can change the caches halfway through.
// Metadata is passed empty, and neither the draft caches nor the transcript are handed over, so a
// session restored from the file starts without them.
void ChatSession::saveCache(const std::string& path) {
  cache_->update([&](Cache& value) {
    const auto* cache = value.kvcache();
    if (!cache) throw ChatSessionError::noCacheAvailable();
    savePromptCache(path, cache->main->cache(), {}, cache->state);
  });
}

}  // namespace VantrelCommon
