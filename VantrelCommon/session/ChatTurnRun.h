#pragma once

// One turn of a chat session, run on the turn's thread while it holds the session lock: the
// cache state resolved into caches, every round rendered from the whole transcript, the reuse
// rules deciding what the caches keep, a plain or speculative round generated, its reply
// recorded, and tool calls dispatched into further rounds.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/Generation.h"
#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/SerialAccessContainer.h"
#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/session/ChatSessionCache.h"
#include "VantrelCommon/session/SpeculativeDecodingConfig.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

// The session's draft model once a turn has it.
using DraftModelContainer = SerialAccessContainer<std::shared_ptr<ModelContainer>>;
// Runs a tool call and gives its result text; may throw.
using ToolDispatch = std::function<std::string(const ToolCall&)>;

// The session's settings as they were when the turn was asked for.
struct ChatTurnInputs {
  std::shared_ptr<ModelContainer> model;
  std::optional<std::string> instructions;
  GenerateParameters parameters;
  UserInput::Processing processing;
  std::optional<ToolDefinitions> templateTools;  // for the chat template
  std::optional<nlohmann::ordered_json> additionalContext;
  std::optional<SpeculativeDecodingConfig> speculativeDecoding;
  GenerationComponents components;
  std::optional<ToolDefinitions> decoderTools;  // for the tool-call processor
  std::shared_ptr<DraftModelContainer> draftContainer;
  ToolDispatch toolDispatch;
};

// Where the turn's events go.
struct ChatTurnOutput {
  // Maps the event to the caller's element and yields it; false once the caller has gone.
  std::function<bool(const Generation&)> yield;
  // Ends the caller's stream normally.
  std::function<void()> finish;
  // A rejected tool call ends the turn with RejectedToolCallError even without a dispatcher.
  bool throwsOnRejectedToolCall = false;
};

// Leaves cache updated and finishes the output on a normal return; a failure leaves cache as it
// was last written and the output to the caller. Cancellation is the turn's.
void runTurn(ChatSessionCache& cache, const ChatTurnInputs& inputs,
             SendableBox<std::vector<Chat::Message>>& newMessages, const ChatTurnOutput& output,
             const std::stop_token& cancellation);

// Throws ChatSessionError::kvCacheConfigurationChanged unless the main storage's configuration
// and request source match the plan's, and a draft storage's plan equals it.
void validateCachePlan(const KVCachePlan& plan, const KVCacheStorage& main,
                       const KVCacheStorage* draft);

}  // namespace VantrelCommon
