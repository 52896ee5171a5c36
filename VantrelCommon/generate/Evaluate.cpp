/*
 * Starts generations whose output reaches the caller through a stream. Each form builds or takes
 * over a token iterator, bundles it with the configuration, tokenizer, memory ticket and array
 * stream in a PreparedGeneration, and hands that to one of two start functions: a decoder-driven
 * one for text, a raw one for tokens. An iterator built here is created on a GenerationArrayStream
 * that then travels with it. An iterator built by the caller must have its pending cache work
 * evaluated on the caller's thread before the start. Forms that return a GenerationStream pass on
 * only the `stream` of the task.
 */
#include "VantrelCommon/generate/Evaluate.h"

#include <mlx/mlx.h>

#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/generate/GenerationTask.h"
#include "VantrelCommon/generate/iterators/MTPSpeculativeTokenIterator.h"
#include "VantrelCommon/generate/iterators/SpeculativeTokenIterator.h"
#include "VantrelCommon/tools/ToolCallStreamDecoders.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

std::int64_t promptTokenCountOf(const LMInput& input) {
  return static_cast<std::int64_t>(input.text.tokens.size());
}

// An iterator built on the caller's own thread may hold work of that thread's framework stream
// that nothing has scheduled yet (cache writes the sampled token does not depend on); it is done
// here, since the worker's thread cannot run another thread's stream. The caches of the core's
// iterators are settled; another iterator type must leave no such work behind.
void settleOnCallerThread(const TokenIteratorProtocol& iterator) {
  // Borrowed pointers: the iterator keeps its storages alive while this function runs, and nothing
  // here outlives the call.
  std::vector<const KVCacheStorage*> storages;
  // The pointer form of dynamic_cast yields null for a type that does not match. An iterator of
  // none of the three types therefore leaves the list empty, and there is nothing to evaluate.
  if (const auto* plain = dynamic_cast<const TokenIterator*>(&iterator)) {
    storages = {plain->cacheStorage().get()};
  } else if (const auto* speculative = dynamic_cast<const SpeculativeTokenIterator*>(&iterator)) {
    // Speculative decoding runs two models, each writing to its own cache, so both have to be
    // settled.
    storages = {speculative->mainCacheStorage().get(), speculative->draftCacheStorage().get()};
  } else if (const auto* mtp = dynamic_cast<const MTPSpeculativeTokenIterator*>(&iterator)) {
    storages = {mtp->mainCacheStorage().get()};
  }
  std::vector<mx::array> pending;
  for (const auto* storage : storages) {
    // A storage may be null and is then skipped.
    if (!storage) continue;
    for (const auto& cache : storage->cache()) {
      // mlx arrays are handles to shared data, so evaluating the collected handles also computes
      // the arrays that the caches refer to.
      for (auto& array : cache->innerState()) pending.push_back(std::move(array));
    }
  }
  // One call for all arrays, which returns only when they are computed. It has to run on the
  // thread that built the iterator.
  mx::eval(pending);
}

// The one place where a PreparedGeneration is filled, for the text and token forms alike. It takes
// over the iterator and the array stream; a new field has to be passed through here to reach both
// start functions.
PreparedGeneration prepared(std::unique_ptr<TokenIteratorProtocol> iterator,
                            ModelConfiguration configuration,
                            std::shared_ptr<const Tokenizer> tokenizer,
                            std::int64_t promptTokenCount,
                            std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
                            GenerationArrayStream arrayStream) {
  return PreparedGeneration{.iterator = std::move(iterator),
                            .configuration = std::move(configuration),
                            .tokenizer = std::move(tokenizer),
                            .promptTokenCount = promptTokenCount,
                            .wiredMemoryTicket = std::move(wiredMemoryTicket),
                            .arrayStream = std::move(arrayStream)};
}

// The text forms over an iterator built on the generation's array stream: the decoder of the
// context's configuration with the tools and the parameters' tool-call policy.
GenerationStreamTask<Generation> textStream(std::unique_ptr<TokenIteratorProtocol> iterator,
                                            const LMInput& input,
                                            const GenerateParameters& parameters,
                                            const ModelContext& context,
                                            std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
                                            const std::optional<ToolDefinitions>& tools,
                                            GenerationArrayStream arrayStream) {
  // The decoder gets its own reference to the tokenizer, since the prepared generation needs one
  // as well. It is made before anything is started, so an error while making it leaves no
  // generation running.
  auto decoder = makeGenerationDecoder(context.configuration, context.tokenizer, tools,
                                       parameters.toolCallPolicy);
  return startDecoderDrivenGeneration(
      prepared(std::move(iterator), context.configuration, context.tokenizer,
               promptTokenCountOf(input), std::move(wiredMemoryTicket), std::move(arrayStream)),
      std::move(decoder));
}

// The token forms over such an iterator: the raw handler without extra stop tokens.
GenerationStreamTask<TokenGeneration> tokenStream(
    std::unique_ptr<TokenIteratorProtocol> iterator, const LMInput& input,
    const ModelContext& context, bool includeStopToken,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket, GenerationArrayStream arrayStream) {
  // No decoder is made on this path, so tools and a tool-call policy have no way in; the caller
  // gets token ids and decides about text itself.
  return startRawTokenGeneration(
      prepared(std::move(iterator), context.configuration, context.tokenizer,
               promptTokenCountOf(input), std::move(wiredMemoryTicket), std::move(arrayStream)),
      {}, false, includeStopToken);
}

// The token forms that build their iterator.
GenerationStreamTask<TokenGeneration> tokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context, bool includeStopToken,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  // Created before the iterator, because the iterator's arrays are to live on it. It is lent to
  // the builder first and moved into the generation only afterwards, so that the worker goes on
  // with the very stream that the prompt was processed on.
  GenerationArrayStream arrayStream;
  auto iterator = makeTokenIterator(input, std::move(cache), std::move(state), parameters, context,
                                    components, arrayStream);
  return tokenStream(std::move(iterator), input, context, includeStopToken,
                     std::move(wiredMemoryTicket), std::move(arrayStream));
}

// Builds the iterator for a main model with a separate draft model. Each model has an optional
// cache of its own, while `state` is a single value handed over alongside them. The array stream
// is only borrowed; the caller must still hold it afterwards to pass it to textStream or
// tokenStream.
std::unique_ptr<TokenIteratorProtocol> speculativeIterator(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int numDraftTokens, const GenerationComponents& components,
    const GenerationArrayStream& arrayStream) {
  // Construction happens inside `run` so that the arrays it creates belong to the generation's
  // stream and not to one of the calling thread, which the worker could not run. The lambda moves
  // the parameters out of the enclosing function, so it can be called only once.
  return arrayStream.run([&] {
    return std::make_unique<SpeculativeTokenIterator>(
        input, context.model, std::move(draftModel), std::move(cache), std::move(draftCache),
        std::move(state), parameters, numDraftTokens, components);
  });
}

// The counterpart of speculativeIterator for a drafter model. It takes neither a draft cache nor a
// model state, which is why the public forms that use it have no such parameters.
std::unique_ptr<TokenIteratorProtocol> mtpIterator(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const ModelContext& context, std::shared_ptr<MTPDrafterModel> mtpDrafter, int blockSize,
    const GenerationComponents& components, const GenerationArrayStream& arrayStream) {
  // As with the draft model, the constructor has to run on the generation's stream, and the lambda
  // empties the captured parameters on its single call.
  return arrayStream.run([&] {
    return std::make_unique<MTPSpeculativeTokenIterator>(input, context.model,
                                                         std::move(mtpDrafter), std::move(cache),
                                                         parameters, blockSize, components);
  });
}

}  // namespace

std::unique_ptr<TokenStreamDecoder> makeGenerationDecoder(
    const ModelConfiguration& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolDefinitions>& tools, ToolCallPolicy toolCallPolicy) {
  // A configuration that names no tool-call format is read as using the JSON one. The stop strings
  // come from the configuration and not from the generation parameters.
  return makeTokenStreamDecoder(configuration.toolCallFormat.value_or(ToolCallFormat::json),
                                std::move(tokenizer), tools, configuration.effectiveStopStrings(),
                                toolCallPolicy);
}

GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      std::optional<LMOutput::State> state,
                                      const GenerateParameters& parameters,
                                      const ModelContext& context,
                                      const GenerationComponents& components,
                                      std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
                                      const std::optional<ToolDefinitions>& tools) {
  // Only the stream is kept from the task. A caller that needs the task's other members has to use
  // generateTask directly.
  return generateTask(input, std::move(cache), std::move(state), parameters, context, components,
                      std::move(wiredMemoryTicket), tools)
      .stream;
}

GenerationStreamTask<Generation> generateTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
    const std::optional<ToolDefinitions>& tools) {
  // The order in this form is fixed: the array stream, then the iterator built on it, then the
  // start, which takes over both. `input` is still needed after the iterator is built, for the
  // prompt token count.
  GenerationArrayStream arrayStream;
  auto iterator = makeTokenIterator(input, std::move(cache), std::move(state), parameters, context,
                                    components, arrayStream);
  return textStream(std::move(iterator), input, parameters, context, std::move(wiredMemoryTicket),
                    tools, std::move(arrayStream));
}

GenerationStream<Generation> generate(const LMInput& input, const ModelContext& context,
                                      TokenIterator iterator,
                                      std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  // The iterator is moved to the heap, because the general form takes it through its base class.
  // It already carries its sampling set-up, so no parameters are asked for; tools are absent and
  // the tool-call policy is the default one.
  return generateTask(promptTokenCountOf(input), context.configuration, context.tokenizer,
                      std::make_unique<TokenIterator>(std::move(iterator)),
                      std::move(wiredMemoryTicket), std::nullopt, ToolCallPolicy{})
      .stream;
}

// The general form for an iterator made elsewhere, of whatever type. It gets the prompt token
// count as a number because no input is at hand to count. The iterator must not be null, since it
// is dereferenced at once.
GenerationStreamTask<Generation> generateTask(std::int64_t promptTokenCount,
                                              const ModelConfiguration& modelConfiguration,
                                              std::shared_ptr<const Tokenizer> tokenizer,
                                              std::unique_ptr<TokenIteratorProtocol> iterator,
                                              std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
                                              const std::optional<ToolDefinitions>& tools,
                                              ToolCallPolicy toolCallPolicy) {
  // Has to come first: the function still owns the iterator here and runs on the caller's thread.
  // After the start the worker uses the iterator, and work left on the caller's stream could not
  // be run there.
  settleOnCallerThread(*iterator);
  // The tokenizer is copied here and moved only in the call below; the other way round the decoder
  // would get an empty pointer.
  auto decoder = makeGenerationDecoder(modelConfiguration, tokenizer, tools, toolCallPolicy);
  // No array stream comes with a caller's iterator, so the generation gets a newly made one. That
  // is possible only because the pending work was settled above.
  return startDecoderDrivenGeneration(
      prepared(std::move(iterator), modelConfiguration, std::move(tokenizer), promptTokenCount,
               std::move(wiredMemoryTicket), GenerationArrayStream()),
      std::move(decoder));
}

GenerationStream<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context, bool includeStopToken,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  // Same path as generateTokensTask, reduced to its stream; includeStopToken is passed on
  // unchanged.
  return tokensTask(input, std::move(cache), std::move(state), parameters, context,
                    includeStopToken, components, std::move(wiredMemoryTicket))
      .stream;
}

GenerationStreamTask<TokenGeneration> generateTokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context, bool includeStopToken,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  return tokensTask(input, std::move(cache), std::move(state), parameters, context,
                    includeStopToken, components, std::move(wiredMemoryTicket));
}

// The token counterpart of the generateTask that takes an iterator, limited to the plain
// TokenIterator, which is passed by value and so taken over.
GenerationStreamTask<TokenGeneration> generateTokenTask(
    std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
    std::shared_ptr<const Tokenizer> tokenizer, TokenIterator iterator, bool includeStopToken,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  // Settled while it is still a local object, before the move to the heap below. The base-class
  // reference still leads to the TokenIterator branch there, so its one cache storage is
  // evaluated.
  settleOnCallerThread(iterator);
  return startRawTokenGeneration(
      prepared(std::make_unique<TokenIterator>(std::move(iterator)), modelConfiguration,
               std::move(tokenizer), promptTokenCount, std::move(wiredMemoryTicket),
               GenerationArrayStream()),
      {}, false, includeStopToken);
}

// Text generation with a draft model. Only the building of the iterator differs from the plain
// form: decoder, tools and tool-call policy are handled in textStream in the same way, so a change
// there affects both.
GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      std::optional<LMOutput::State> state,
                                      const GenerateParameters& parameters,
                                      const ModelContext& context,
                                      std::shared_ptr<LanguageModel> draftModel,
                                      std::optional<KVCacheList> draftCache, int numDraftTokens,
                                      const GenerationComponents& components,
                                      std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
                                      const std::optional<ToolDefinitions>& tools) {
  GenerationArrayStream arrayStream;
  auto iterator = speculativeIterator(input, std::move(cache), std::move(state), parameters,
                                      context, std::move(draftModel), std::move(draftCache),
                                      numDraftTokens, components, arrayStream);
  return textStream(std::move(iterator), input, parameters, context, std::move(wiredMemoryTicket),
                    tools, std::move(arrayStream))
      .stream;
}

GenerationStream<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int numDraftTokens, const GenerationComponents& components,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  // The iterator is built on this stream, and the same object is moved on with it below. A second,
  // new stream at that point would separate the generation from the arrays the iterator already
  // holds.
  GenerationArrayStream arrayStream;
  auto iterator = speculativeIterator(input, std::move(cache), std::move(state), parameters,
                                      context, std::move(draftModel), std::move(draftCache),
                                      numDraftTokens, components, arrayStream);
  // The flag is fixed to false: unlike the plain token form, this one gives the caller no way to
  // have the stop token included in the output.
  return tokenStream(std::move(iterator), input, context, false, std::move(wiredMemoryTicket),
                     std::move(arrayStream))
      .stream;
}

// Text generation with a drafter model, told apart from the draft-model overload by the type of
// the drafter and by the missing state and draft cache. `blockSize` goes to the iterator
// unchanged, with no range check here.
GenerationStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                      const GenerateParameters& parameters,
                                      const ModelContext& context,
                                      std::shared_ptr<MTPDrafterModel> mtpDrafter, int blockSize,
                                      const GenerationComponents& components,
                                      std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket,
                                      const std::optional<ToolDefinitions>& tools) {
  GenerationArrayStream arrayStream;
  auto iterator = mtpIterator(input, std::move(cache), parameters, context, std::move(mtpDrafter),
                              blockSize, components, arrayStream);
  return textStream(std::move(iterator), input, parameters, context, std::move(wiredMemoryTicket),
                    tools, std::move(arrayStream))
      .stream;
}

// The token form for a drafter model: mtpIterator supplies the tokens and the raw handler passes
// them on, so neither tools nor a tool-call policy can be given.
GenerationStream<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const ModelContext& context, std::shared_ptr<MTPDrafterModel> mtpDrafter, int blockSize,
    const GenerationComponents& components, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket) {
  GenerationArrayStream arrayStream;
  auto iterator = mtpIterator(input, std::move(cache), parameters, context, std::move(mtpDrafter),
                              blockSize, components, arrayStream);
  // As in the draft-model form, the stop token is left out and only the stream of the task is
  // returned.
  return tokenStream(std::move(iterator), input, context, false, std::move(wiredMemoryTicket),
                     std::move(arrayStream))
      .stream;
}

}  // namespace VantrelCommon
