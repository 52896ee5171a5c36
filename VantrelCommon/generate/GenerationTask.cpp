#include "VantrelCommon/generate/GenerationTask.h"

#include <mlx/mlx.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelCommon/generate/GenerationEvents.h"
#include "VantrelCommon/generate/SerialAccessContainer.h"
#include "VantrelCommon/kernels/CompiledDecode.h"
#include "logging/Logger.h"
#include "runtime/Cancellation.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

const logging::Logger& generationLog() {
  static const logging::Logger instance("Vantrel", "generation");
  return instance;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Streams of generations that have ended, for the next ones. Never destroyed: a worker that
// has finished its stream may still give its framework stream back while the process exits.
class ArrayStreamPool {
 public:
  static ArrayStreamPool& shared() {
    static auto* pool = new ArrayStreamPool;
    return *pool;
  }
  mx::Stream take() {
    std::lock_guard guard(mutex_);
    if (free_.empty()) return mx::new_thread_unsafe_stream(mx::default_device());
    const mx::Stream stream = free_.back();
    free_.pop_back();
    return stream;
  }
  void giveBack(const mx::Stream& stream) {
    std::lock_guard guard(mutex_);
    free_.push_back(stream);
  }

 private:
  std::mutex mutex_;
  std::vector<mx::Stream> free_;
};

// The tasks whose workers may still run. When the process exits, the ones left are cancelled
// and waited for: a worker ends after its current token, before the framework's process-wide
// state (made before any generation starts, so gone after this) is torn down under it.
class RunningTasks {
 public:
  static RunningTasks& shared() {
    static RunningTasks tasks;
    return tasks;
  }
  void add(std::shared_ptr<GenerationTask::State> state) {
    std::lock_guard guard(mutex_);
    std::erase_if(states_, [](const auto& running) { return GenerationTask(running).isDone(); });
    states_.push_back(std::move(state));
  }
  ~RunningTasks() {
    for (const auto& state : states_) {
      const GenerationTask task(state);
      task.cancel();
      task.wait();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<GenerationTask::State>> states_;
};

// How passing one token on ended.
enum class Step { proceed, stop, cancelled };

GenerateStopReason reasonOf(Step step) {
  return step == Step::cancelled ? GenerateStopReason::cancelled : GenerateStopReason::stop;
}

// Tokens through the token-stream decoder, its events to the stream.
class TextToolTokenLoopHandler {
 public:
  using Element = Generation;

  explicit TextToolTokenLoopHandler(std::unique_ptr<TokenStreamDecoder> decoder)
      : decoder_(std::move(decoder)) {}

  std::unordered_set<std::int64_t> additionalStopTokenIDs() const {
    return decoder_->additionalStopTokenIDs();
  }
  bool receivesStopTokens() const { return decoder_->receivesStopTokens(); }
  // Whether a stop token that the caller asked to include is handed on.
  bool passesIncludedStopTokens() const { return decoder_->receivesStopTokens(); }

  Step pass(std::int64_t token, runtime::Channel<Generation>& stream) {
    GenerationEventOutcome outcome = GenerationEventOutcome::proceed;
    const bool more = decoder_->consume(token, sink(stream, outcome));
    if (outcome == GenerationEventOutcome::consumerGone) return Step::cancelled;
    if (outcome == GenerationEventOutcome::stop) return Step::stop;
    return more ? Step::proceed : Step::cancelled;
  }
  void finish(runtime::Channel<Generation>& stream) {
    GenerationEventOutcome outcome = GenerationEventOutcome::proceed;
    decoder_->finish(sink(stream, outcome));
  }
  int rejectedToolCallCount() const { return static_cast<int>(decoder_->rejectedToolCallCount()); }
  int recoveredToolCallCount() const {
    return static_cast<int>(decoder_->recoveredToolCallCount());
  }

 private:
  static TokenStreamEventSink sink(runtime::Channel<Generation>& stream,
                                   GenerationEventOutcome& outcome) {
    return [&stream, &outcome](const TokenStreamEvent& event) {
      outcome = yieldGenerationEvent(event, stream);
      return outcome == GenerationEventOutcome::proceed;
    };
  }

  std::unique_ptr<TokenStreamDecoder> decoder_;
};

// The decoder-driven handler that also appends every token id the iterator returns to a list.
class TokenCollectingLoopHandler : public TextToolTokenLoopHandler {
 public:
  TokenCollectingLoopHandler(std::unique_ptr<TokenStreamDecoder> decoder,
                             std::shared_ptr<std::vector<std::int64_t>> tokens)
      : TextToolTokenLoopHandler(std::move(decoder)), tokens_(std::move(tokens)) {}

  void collect(std::int64_t token) { tokens_->push_back(token); }

 private:
  std::shared_ptr<std::vector<std::int64_t>> tokens_;
};

template <class Handler>
concept GeneratedTokenCollector = requires(Handler& handler, std::int64_t token) {
  handler.collect(token);
};

// Token ids to the stream as they are.
class RawTokenLoopHandler {
 public:
  using Element = TokenGeneration;

  RawTokenLoopHandler(std::unordered_set<std::int64_t> additionalStopTokenIDs,
                      bool receivesStopTokens)
      : additionalStopTokenIDs_(std::move(additionalStopTokenIDs)),
        receivesStopTokens_(receivesStopTokens) {}

  std::unordered_set<std::int64_t> additionalStopTokenIDs() const {
    return additionalStopTokenIDs_;
  }
  bool receivesStopTokens() const { return receivesStopTokens_; }
  bool passesIncludedStopTokens() const { return true; }

  Step pass(std::int64_t token, runtime::Channel<TokenGeneration>& stream) {
    return stream.post(TokenGeneration::token(token)) ? Step::proceed : Step::cancelled;
  }
  void finish(runtime::Channel<TokenGeneration>&) {}
  int rejectedToolCallCount() const { return 0; }
  int recoveredToolCallCount() const { return 0; }

 private:
  std::unordered_set<std::int64_t> additionalStopTokenIDs_;
  bool receivesStopTokens_;
};

template <class Handler>
struct TaskContext {
  using Element = typename Handler::Element;

  TaskContext(PreparedGeneration generation, Handler handler, bool includeStopToken,
              std::shared_ptr<runtime::Channel<Element>> continuation,
              std::shared_ptr<GenerationFailure> failure)
      : iterator(std::move(generation.iterator)),
        handler(std::move(handler)),
        configuration(std::move(generation.configuration)),
        tokenizer(std::move(generation.tokenizer)),
        includeStopToken(includeStopToken),
        continuation(std::move(continuation)),
        failure(std::move(failure)),
        promptTokenCount(generation.promptTokenCount),
        wiredMemoryTicket(std::move(generation.wiredMemoryTicket)),
        arrayStream(std::move(generation.arrayStream)) {}

  SendableBox<std::unique_ptr<TokenIteratorProtocol>> iterator;
  SendableBox<Handler> handler;
  ModelConfiguration configuration;
  std::shared_ptr<const Tokenizer> tokenizer;
  bool includeStopToken;
  std::shared_ptr<runtime::Channel<Element>> continuation;
  std::shared_ptr<GenerationFailure> failure;
  std::int64_t promptTokenCount;
  std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket;
  GenerationArrayStream arrayStream;
};

// The token loop, on the worker: from the first token to the completion record.
template <class Handler>
void generateTokens(TaskContext<Handler>& context, const std::stop_token& cancellation) {
  auto& stream = *context.continuation;
  std::unique_ptr<TokenIteratorProtocol> iterator = context.iterator.consume();
  Handler handler = context.handler.consume();
  const Tokenizer& tokenizer = *context.tokenizer;

  double start = now();
  double firstTokenDelay = 0;
  bool first = true;
  auto stopTokens = endTokenIDs(context.configuration, tokenizer);
  stopTokens.merge(handler.additionalStopTokenIDs());
  const auto unknown = tokenizer.unknownTokenId();
  std::int64_t count = 0;
  std::optional<GenerateStopReason> reason;

  // A stop token (or the unknown token): whether it is counted and handed on, and why the loop
  // ends.
  auto stopAt = [&](std::int64_t token, bool inStopSet) {
    if (context.includeStopToken) {
      ++count;
      if (!handler.passesIncludedStopTokens()) return GenerateStopReason::stop;
      return reasonOf(handler.pass(token, stream));
    }
    iterator->discardGeneratedToken();
    if (handler.receivesStopTokens() && inStopSet) return reasonOf(handler.pass(token, stream));
    return GenerateStopReason::stop;
  };

  // A step reads modules beyond the model's forward (a drafter reads the model's embedding and
  // head), which a trace on another thread must not change under it.
  auto step = [&] {
    const TracedModuleReading reading;
    return iterator->next();
  };
  if (!cancellation.stop_requested()) {
    for (;;) {
      const auto token = step();
      if (!token) break;
      if constexpr (GeneratedTokenCollector<Handler>) handler.collect(*token);
      if (first) {
        first = false;
        firstTokenDelay = now() - start;
        start = now();
      }
      const bool inStopSet = stopTokens.contains(*token);
      if (inStopSet || (unknown && *token == *unknown)) {
        reason = stopAt(*token, inStopSet);
        break;
      }
      ++count;
      const Step step = handler.pass(*token, stream);
      if (step != Step::proceed) {
        reason = reasonOf(step);
        break;
      }
      if (cancellation.stop_requested()) break;
    }
  }
  if (!reason) {
    const auto limit = iterator->maxTokens();
    reason = cancellation.stop_requested() || !limit || iterator->tokenCount() < *limit
                 ? GenerateStopReason::cancelled
                 : GenerateStopReason::length;
  }

  if (auto* finalizing = dynamic_cast<GenerationFinalizingTokenIterator*>(iterator.get())) {
    finalizing->finalizeGeneration();
  }
  handler.finish(stream);
  const double end = now();
  GenerateCompletionInfo info{
      .promptTokenCount = context.promptTokenCount,
      .cachedPromptTokenCount = 0,
      .generationTokenCount = count,
      .promptTime = firstTokenDelay + iterator->promptPrefillTime(),
      .generateTime = end - start,
      .stopReason = *reason,
      .speculativeDecodingTelemetry = iterator->speculativeDecodingTelemetry(),
      .rejectedToolCallCount = handler.rejectedToolCallCount(),
      .recoveredToolCallCount = handler.recoveredToolCallCount()};
  if (const auto* stats = dynamic_cast<const MTPStatsCollecting*>(iterator.get())) {
    info.proposedDraftTokens = stats->proposedCount();
    info.acceptedDraftTokens = stats->acceptedCount();
    info.passthroughReason = stats->passthroughReason();
  }
  stream.post(Handler::Element::info(std::move(info)));
}

// The token loop, then the finished stream. The iterator (with the models and caches it holds)
// and the handler are gone and every array operation has run before the consumer sees the end:
// a consumer that goes on, or a process that exits, never runs beside the worker's last use of
// the framework.
template <class Handler>
void tokenLoop(TaskContext<Handler>& context, const std::stop_token& cancellation) {
  generateTokens(context, cancellation);
  mx::synchronize();
  context.continuation->finish();
}

// A failed task: the stream ends with the error in place of the completion record. On the
// worker, the work already queued runs first (its own failure is not the one reported).
template <class Handler>
void failTask(TaskContext<Handler>& context, const std::exception& error, bool onWorker) {
  generationLog().error("Generation failed: {}", logging::pub(error.what()));
  context.failure->set(std::current_exception());
  if (onWorker) {
    try {
      mx::synchronize();
    } catch (const std::exception&) {
    }
  }
  context.continuation->finish();
}

// The task body: a worker of its own, inside the ticket's wired limit when there is one.
template <class Handler>
void runTask(TaskContext<Handler>& context, const std::stop_token& cancellation) {
  const auto onWorker = [&] {
    std::optional<GenerationWorker> worker;
    try {
      worker.emplace();
    } catch (const std::system_error& error) {
      // Out of threads: the stream ends with that error, without a token.
      failTask(context, error, false);
      return;
    }
    worker->run([&] {
      // The worker's thread never gets a framework stream of its own: it would outlive the
      // generation.
      mx::set_default_stream(context.arrayStream.stream());
      try {
        tokenLoop(context, cancellation);
      } catch (const std::exception& error) {
        failTask(context, error, true);
      }
    });
  };
  if (!context.wiredMemoryTicket) return onWorker();
  try {
    context.wiredMemoryTicket->withWiredLimit(cancellation, onWorker);
  } catch (const runtime::CancellationError&) {
    // Cancelled while waiting for admission: the loop still ends the stream, without a token.
    onWorker();
  }
}

template <class Handler>
GenerationStreamTask<typename Handler::Element> start(PreparedGeneration generation,
                                                      Handler handler, bool includeStopToken) {
  using Element = typename Handler::Element;
  auto channel = std::make_shared<runtime::Channel<Element>>();
  auto failure = std::make_shared<GenerationFailure>();
  auto state = std::make_shared<GenerationTask::State>();
  auto context = std::make_shared<TaskContext<Handler>>(std::move(generation), std::move(handler),
                                                        includeStopToken, channel, failure);
  RunningTasks::shared().add(state);
  try {
    std::thread([context = std::move(context), state]() mutable {
      runTask(*context, state->stop.get_token());
      context.reset();
      state->markDone();
    }).detach();
  } catch (...) {
    // No thread (out of threads): nothing runs, so the task is over before it began, and the
    // exit that waits for running tasks does not wait for this one.
    state->markDone();
    throw;
  }
  channel->setOnTermination([state](runtime::ChannelTermination termination) {
    if (termination == runtime::ChannelTermination::cancelled) state->stop.request_stop();
  });
  return {GenerationStream<Element>(std::move(channel), std::move(failure)),
          GenerationTask(std::move(state))};
}

}  // namespace

GenerationArrayStream::GenerationArrayStream() : stream_(ArrayStreamPool::shared().take()) {}

GenerationArrayStream::GenerationArrayStream(GenerationArrayStream&& other) noexcept
    : stream_(std::move(other.stream_)) {
  other.stream_.reset();
}

GenerationArrayStream::~GenerationArrayStream() {
  if (stream_) ArrayStreamPool::shared().giveBack(*stream_);
}

GenerationArrayStream::Scope::Scope(const mx::Stream& stream)
    : previous(mx::default_stream(stream.device)) {
  mx::set_default_stream(stream);
}

GenerationArrayStream::Scope::~Scope() {
  mx::set_default_stream(previous);
}

GenerationStreamTask<Generation> startDecoderDrivenGeneration(
    PreparedGeneration generation, std::unique_ptr<TokenStreamDecoder> decoder) {
  return start(std::move(generation), TextToolTokenLoopHandler(std::move(decoder)), false);
}

TokenCollectingGeneration startTokenCollectingGeneration(
    PreparedGeneration generation, std::unique_ptr<TokenStreamDecoder> decoder) {
  auto tokens = std::make_shared<std::vector<std::int64_t>>();
  auto started =
      start(std::move(generation), TokenCollectingLoopHandler(std::move(decoder), tokens), false);
  return {std::move(started.stream), std::move(started.task), std::move(tokens)};
}

void trackRunningTask(std::shared_ptr<GenerationTask::State> state) {
  RunningTasks::shared().add(std::move(state));
}

GenerationStreamTask<TokenGeneration> startRawTokenGeneration(
    PreparedGeneration generation, std::unordered_set<std::int64_t> additionalStopTokenIDs,
    bool receivesStopTokens, bool includeStopToken) {
  return start(std::move(generation),
               RawTokenLoopHandler(std::move(additionalStopTokenIDs), receivesStopTokens),
               includeStopToken);
}

std::unique_ptr<TokenIterator> makeTokenIterator(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    const GenerationComponents& components, const GenerationArrayStream& arrayStream) {
  return arrayStream.run([&] {
    return std::make_unique<TokenIterator>(input, context.model, std::move(cache), std::move(state),
                                           parameters, components);
  });
}

GenerationStreamTask<TokenGeneration> generateProtocolTokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    const TokenStreamDecoder* decoder, const GenerationComponents& components,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  GenerationArrayStream arrayStream;
  auto iterator = makeTokenIterator(input, std::move(cache), std::move(state), parameters, context,
                                    components, arrayStream);
  PreparedGeneration generation{
      .iterator = std::move(iterator),
      .configuration = context.configuration,
      .tokenizer = context.tokenizer,
      .promptTokenCount = static_cast<std::int64_t>(input.text.tokens.size()),
      .wiredMemoryTicket = std::move(wiredMemoryTicket),
      .arrayStream = std::move(arrayStream)};
  return startRawTokenGeneration(
      std::move(generation),
      decoder ? decoder->additionalStopTokenIDs() : std::unordered_set<std::int64_t>{},
      decoder && decoder->receivesStopTokens(), false);
}

}  // namespace VantrelCommon
