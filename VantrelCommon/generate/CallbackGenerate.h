#pragma once

// The callback forms of the generate family: one generation run synchronously on the calling
// thread, every accepted token handed to the caller's callback, which answers whether to go on.
// No stream, no worker, no token-stream decoder (so no stop strings or tool calls); the loop ends
// at an end token or the tokenizer's unknown token (neither is handed on), when the iterator
// stops, or when the callback answers stop (reported as cancelled). Only the prompt prefill
// watches cancellation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/generate/GenerateCompletionInfo.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/GenerateResult.h"
#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/load/ModelContext.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

// Called with every id generated so far (end tokens excluded).
using TokenListCallback = std::function<GenerateDisposition(const std::vector<std::int64_t>&)>;
// Called with the newest id.
using TokenCallback = std::function<GenerateDisposition(std::int64_t)>;

// With an iterator the caller built and prefilled (taken over; its caches keep the tokens).
GenerateResult generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                        const TokenListCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const ModelContext& context,
                                TokenIterator iterator, const TokenCallback& didGenerate);

// With a new iterator over fresh caches, the parameters' penalties and sampler. Throw what
// building the iterator throws (cache plan, cache creation, prefill, cancellation of the prefill).
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters,
                        const ModelContext& context, const TokenListCallback& didGenerate);
GenerateCompletionInfo generate(const LMInput& input, const GenerateParameters& parameters,
                                const ModelContext& context, const TokenCallback& didGenerate);

// A prompt of ids for a bare model and tokenizer: only the tokenizer's end-of-sequence token and
// the given extra end-token texts end it (besides the unknown token, the limit and the callback).
GenerateResult generate(const std::vector<std::int64_t>& promptTokens,
                        const GenerateParameters& parameters, std::shared_ptr<LanguageModel> model,
                        std::shared_ptr<const Tokenizer> tokenizer,
                        const std::optional<std::set<std::string>>& extraEOSTokens,
                        const TokenListCallback& didGenerate);

}  // namespace VantrelCommon
