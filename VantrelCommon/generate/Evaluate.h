#pragma once

// The streaming entry points of the generate family. Each prepares on the calling thread what the
// token loop needs (caches, logit processors, sampler, the token iterator with the whole prompt
// prefilled, and for the text forms a token-stream decoder), then starts one generation task that
// runs the loop on a worker of its own, and returns the stream (with the task in the task forms).
// The text forms stream Generation values through the decoder of the model's tool-call format
// (json when it names none) with its effective stop strings; the token forms stream the ids. The
// last element is always the completion record; a consumer that ends the stream cancels the task.
//
// The forms that build an iterator throw, before anything streams, what building it throws: the
// cache plan's error, the model's cache creation, a cache that does not fit the plan, the
// components' validator, and the prefill's errors (runtime::CancellationError between chunks).
// Once a stream exists nothing is thrown. A cache passed in is used in place: afterwards it holds
// the prompt and the generated tokens.

#include <cstdint>
#include <memory>
#include <optional>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/Generation.h"
#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/GenerationStream.h"
#include "VantrelCommon/generate/TokenGeneration.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/generate/memory/WiredMemoryManager.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "VantrelCommon/load/ModelContext.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class MTPDrafterModel;

// The decoder of the configuration's tool-call format (json when it names none): the format's
// channel adapter, else the standard decoder, with the configuration's effective stop strings.
std::unique_ptr<TokenStreamDecoder> makeGenerationDecoder(
    const ModelConfiguration& configuration, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolDefinitions>& tools, ToolCallPolicy toolCallPolicy);

// A new TokenIterator; the decoder with the tools and the parameters' tool-call policy.
GenerationStream<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolDefinitions>& tools = std::nullopt);

// The same, with the handle of its task: a caller that must know the generation's worker has
// ended (its last use of the model included) cancels the stream and waits for the task.
GenerationStreamTask<Generation> generateTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolDefinitions>& tools = std::nullopt);

// An iterator the caller built (taken over); the decoder without tools and with the default
// tool-call policy. Never throws.
GenerationStream<Generation> generate(
    const LMInput& input, const ModelContext& context, TokenIterator iterator,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr);

// Any iterator the caller built; the decoder of the given configuration, tools and policy.
// Never throws. The caches of the core's iterators are brought up to date on the calling thread
// first (the worker cannot run work left on the caller's framework stream); an iterator of another
// type must leave none.
GenerationStreamTask<Generation> generateTask(
    std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
    std::shared_ptr<const Tokenizer> tokenizer, std::unique_ptr<TokenIteratorProtocol> iterator,
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolDefinitions>& tools = std::nullopt, ToolCallPolicy toolCallPolicy = {});

// Token ids from a new TokenIterator; includeStopToken streams the stop token that ends the
// generation (counted).
GenerationStream<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    bool includeStopToken = false, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr);
GenerationStreamTask<TokenGeneration> generateTokensTask(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    bool includeStopToken = false, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr);
// Token ids from an iterator the caller built. Never throws.
GenerationStreamTask<TokenGeneration> generateTokenTask(
    std::int64_t promptTokenCount, const ModelConfiguration& modelConfiguration,
    std::shared_ptr<const Tokenizer> tokenizer, TokenIterator iterator,
    bool includeStopToken = false, std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr);

// Speculative decoding with a draft model beside the context's model: numDraftTokens proposals a
// round, the draft model's caches `draftCache` (absent: its own new ones). Both models' prompts
// are prefilled before the stream is returned; besides the errors above these throw the
// speculative iterator's: caches at different positions, caches that cannot be trimmed, models
// that do not fit each other, and numDraftTokens below 1. At the end of the stream the caches
// are trimmed back to the tokens handed out.
GenerationStream<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int numDraftTokens, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolDefinitions>& tools = std::nullopt);
GenerationStream<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
    const GenerateParameters& parameters, const ModelContext& context,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> draftCache,
    int numDraftTokens, const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr);

// Multi-token prediction with a drafter: rounds of up to blockSize - 1 proposals, checked by one
// call of the context's model. These start without model state. Besides the errors above they
// throw the multi-token-prediction iterator's set-up errors (a main cache that cannot stage a
// round, a block size below 2); a drafter the iterator cannot serve is no error: the generation
// runs one token per model call and the completion record names the reason.
GenerationStream<Generation> generate(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const ModelContext& context, std::shared_ptr<MTPDrafterModel> mtpDrafter, int blockSize,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr,
    const std::optional<ToolDefinitions>& tools = std::nullopt);
GenerationStream<TokenGeneration> generateTokens(
    const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
    const ModelContext& context, std::shared_ptr<MTPDrafterModel> mtpDrafter, int blockSize,
    const GenerationComponents& components = {},
    std::shared_ptr<WiredMemoryTicket> wiredMemoryTicket = nullptr);

}  // namespace VantrelCommon
