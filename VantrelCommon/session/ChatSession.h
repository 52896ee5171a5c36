#pragma once

// A multi-turn conversation over one loaded model. Between turns the session keeps the model's
// key-value caches (and the draft model's, after speculative rounds), the model state and the
// transcript, so that a turn prefills only what the caches lack. Turns start at once and stream
// their output; they run one at a time, in the order in which they take the session lock, on
// threads of their own. Each turn uses the settings as they were when it was asked for.
//
// Locks: the session lock (around the cache state) is held for a whole turn; the model
// container's lock and the draft container's lock are taken under it only for single reads or
// writes, never while prefilling or generating, so sessions over one model container generate
// at the same time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/generate/SerialAccessContainer.h"
#include "VantrelCommon/session/ChatGenerationRun.h"
#include "VantrelCommon/session/ChatSessionCache.h"
#include "VantrelCommon/session/ChatSessionError.h"
#include "VantrelCommon/session/ChatStream.h"
#include "VantrelCommon/session/ChatTurnRun.h"

namespace VantrelCommon {

class ChatSession {
 public:
  using Cache = ChatSessionCache;
  using RealizedCache = ChatSessionRealizedCache;
  using Conversation = ChatSessionConversation;
  using GenerationRun = ChatGenerationRun;
  using Role = Chat::Message::Role;

  // The settings every constructor takes after the model, the instructions and the start.
  struct Settings {
    std::optional<SpeculativeDecodingConfig> speculativeDecoding;
    GenerateParameters generateParameters;
    GenerationComponents components;
    UserInput::Processing processing;
    std::optional<nlohmann::ordered_json> additionalContext;
    std::optional<ToolDefinitions> tools;
    ToolDispatch toolDispatch;
  };

  // Nothing yet.
  explicit ChatSession(std::shared_ptr<ModelContainer> model,
                       std::optional<std::string> instructions = std::nullopt,
                       Settings settings = {});
  // The context in a model container of the session's own.
  explicit ChatSession(ModelContext context, std::optional<std::string> instructions = std::nullopt,
                       Settings settings = {});
  // A transcript that the first turn prefills.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              std::vector<Chat::Message> history, Settings settings = {});
  ChatSession(ModelContext context, std::optional<std::string> instructions,
              std::vector<Chat::Message> history, Settings settings = {});
  // Caches from outside, without a transcript: every turn prefills after what they hold.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              KVCacheList cache, std::optional<LMOutput::State> state, Settings settings = {});
  ChatSession(ModelContext context, std::optional<std::string> instructions, KVCacheList cache,
              std::optional<LMOutput::State> state, Settings settings = {});
  // A restored prompt cache, as caches from outside; its metadata is not kept.
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              PromptCacheSnapshot promptCache, Settings settings = {});
  ChatSession(ModelContext context, std::optional<std::string> instructions,
              PromptCacheSnapshot promptCache, Settings settings = {});

  ChatSession(const ChatSession&) = delete;
  ChatSession& operator=(const ChatSession&) = delete;

  // Turns. The streams return at once; respond() reads its stream to the end and gives the
  // concatenated text, throwing the turn's error.
  std::string respond(std::string prompt, Role role = Role::user,
                      std::vector<UserInput::Image> images = {},
                      std::vector<UserInput::Video> videos = {},
                      std::vector<UserInput::Audio> audios = {});
  std::string respond(std::string prompt, Role role, std::optional<UserInput::Image> image,
                      std::optional<UserInput::Video> video = std::nullopt,
                      std::optional<UserInput::Audio> audio = std::nullopt);
  std::string respond(std::vector<Chat::Message> messages);
  ChatStream<std::string> streamResponse(std::string prompt, Role role = Role::user,
                                         std::vector<UserInput::Image> images = {},
                                         std::vector<UserInput::Video> videos = {},
                                         std::vector<UserInput::Audio> audios = {});
  // A user message.
  ChatStream<std::string> streamResponse(std::string prompt, std::optional<UserInput::Image> image,
                                         std::optional<UserInput::Video> video,
                                         std::optional<UserInput::Audio> audio);
  ChatStream<std::string> streamResponse(std::vector<Chat::Message> messages);
  ChatStream<Generation> streamDetails(std::string prompt, Role role = Role::user,
                                       std::vector<UserInput::Image> images = {},
                                       std::vector<UserInput::Video> videos = {},
                                       std::vector<UserInput::Audio> audios = {});
  ChatStream<Generation> streamDetails(std::vector<Chat::Message> messages);

  // After the turns before it: no caches, no state, no transcript. The settings stay.
  void clear();
  // Returns once every turn and maintenance operation asked for before it has finished.
  void synchronize();

  // The main cache's realized status, or the model's planned status for the current parameters
  // while there are no caches.
  KVCacheStatus cacheStatus();
  // The realized caches against their own configuration; none without caches or without a
  // configuration. Throws the parameters' KV-cache error, kvCacheConfigurationChanged, or the
  // compatibility error.
  std::optional<KVCacheRuntimeReport> kvCacheRuntimeReport();
  // The main caches and the model state into a prompt-cache file; noCacheAvailable before the
  // caches exist.
  void saveCache(const std::string& path);

  const std::optional<SpeculativeDecodingConfig>& speculativeDecoding() const {
    return speculativeDecoding_;
  }

  // Plain settings, read by each turn when it is asked for.
  std::optional<std::string> instructions;
  UserInput::Processing processing;
  GenerateParameters generateParameters;
  GenerationComponents components;
  std::optional<nlohmann::ordered_json> additionalContext;
  std::optional<ToolDefinitions> tools;
  ToolDispatch toolDispatch;

 private:
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
              Cache cache, Settings settings);
  // The cache state over caches from outside, with the plan of the parameters recorded.
  static Cache adopted(KVCacheList cache, std::optional<LMOutput::State> state,
                       const GenerateParameters& parameters);

  template <class Element>
  ChatStream<Element> startTurn(std::vector<Chat::Message> messages,
                                std::function<std::optional<Element>(const Generation&)> map,
                                bool throwsOnRejectedToolCall);
  std::string respondTo(ChatStream<std::string> stream);
  // body(cache) under the session lock, in turn order: after every turn asked for before it.
  template <class Body>
  void afterEarlierTurns(Body body);

  // Turns take the session lock in the order in which they were asked for.
  struct TurnOrder;

  std::shared_ptr<ModelContainer> model_;
  std::shared_ptr<TurnOrder> turnOrder_;
  std::shared_ptr<SerialAccessContainer<Cache>> cache_;
  std::shared_ptr<DraftModelContainer> loadedDraftModel_;
  std::optional<SpeculativeDecodingConfig> speculativeDecoding_;
};

}  // namespace VantrelCommon
