#pragma once

// The generation task that every streaming entry point ends in: after the prompt is prefilled on
// the caller's thread, one task runs the token loop on a generation worker of its own and feeds an
// unbounded stream. The decoder-driven loop passes each token through a token-stream decoder and
// streams Generation values; the raw loop streams the token ids. Every stream ends the same way:
// the iterator finalized, the decoder finished, the completion record yielded last, the array
// framework's stream synchronized, the stream finished. Nothing is thrown once the stream exists:
// every ending is a stop reason of the completion record, but for a model (or a worker thread)
// that fails while generating: that stream ends without a completion record, and reading it
// past its last element throws the failure, which is also logged.

#include <mlx/stream.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/Generation.h"
#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/GenerationStream.h"
#include "VantrelCommon/generate/TokenGeneration.h"
#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/generate/iterators/TokenIteratorProtocol.h"
#include "VantrelCommon/generate/memory/WiredMemoryManager.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/ModelContext.h"

namespace VantrelCommon {

// The array framework's stream of one generation. A framework default stream belongs to its
// thread, so the set-up on the caller's thread and the token loop on the worker share one stream
// of their own, taken from a process-wide pool for the generation and given back when it ends
// (the pool holds as many streams as generations have run at once). Movable, not copyable.
class GenerationArrayStream {
 public:
  GenerationArrayStream();
  GenerationArrayStream(GenerationArrayStream&& other) noexcept;
  GenerationArrayStream& operator=(GenerationArrayStream&&) = delete;
  ~GenerationArrayStream();

  // Runs fn with the stream as the calling thread's default stream, and the one before it
  // restored afterwards.
  template <class F>
  decltype(auto) run(F&& fn) const {
    const Scope scope(*stream_);
    return fn();
  }
  const mlx::core::Stream& stream() const { return *stream_; }

 private:
  struct Scope {
    explicit Scope(const mlx::core::Stream& stream);
    ~Scope();
    mlx::core::Stream previous;
  };
  std::optional<mlx::core::Stream> stream_;
};

// What a prepared generation hands to its task.
struct PreparedGeneration {
  std::unique_ptr<TokenIteratorProtocol> iterator;
  ModelConfiguration configuration;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::int64_t promptTokenCount = 0;
  std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket;
  GenerationArrayStream arrayStream;
};

// Starts the decoder-driven loop; stop tokens are never handed on as text.
GenerationStreamTask<Generation> startDecoderDrivenGeneration(
    PreparedGeneration generation, std::unique_ptr<TokenStreamDecoder> decoder);
// The decoder-driven loop that also keeps every token id the iterator returns, stop tokens
// included, in generatedTokens: complete once the task is done, not to be read before.
struct TokenCollectingGeneration {
  GenerationStream<Generation> stream;
  GenerationTask task;
  std::shared_ptr<const std::vector<std::int64_t>> generatedTokens;
};
TokenCollectingGeneration startTokenCollectingGeneration(
    PreparedGeneration generation, std::unique_ptr<TokenStreamDecoder> decoder);
// Starts the raw loop.
GenerationStreamTask<TokenGeneration> startRawTokenGeneration(
    PreparedGeneration generation, std::unordered_set<std::int64_t> additionalStopTokenIDs,
    bool receivesStopTokens, bool includeStopToken);

// Work outside a generation task that the process waits for when it exits, as it waits for the
// generation tasks: cancelled, then waited for until it has marked its state done.
void trackRunningTask(std::shared_ptr<GenerationTask::State> state);

// A new TokenIterator over the input, built and prefilled on the calling thread with the
// generation's array stream: the cache plan of the parameters, the given caches or the model's
// new ones, the components' validator and processor, the parameters' sampler. Throws what that
// construction throws.
std::unique_ptr<TokenIterator> makeTokenIterator(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    const GenerationComponents& components, const GenerationArrayStream& arrayStream);

// Raw token ids, ending where the decoder's stop tokens say (the decoder itself is not run: a
// consumer that wants its events feeds it the ids); without a decoder as generateTokensTask with
// includeStopToken false. Throws what building the iterator throws, before anything streams.
GenerationStreamTask<TokenGeneration> generateProtocolTokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    const TokenStreamDecoder* decoder, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr);

}  // namespace VantrelCommon
