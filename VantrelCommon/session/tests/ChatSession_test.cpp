// The session's turns in order, its settings read when a turn is asked for, clearing, sessions
// sharing one model, and its caches inspected, saved and restored.

#include "VantrelCommon/session/ChatSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "VantrelCommon/cache/KVCachePlan.h"
#include "support/ChatFixtures.h"
#include "support/ChatTurns.h"
#include "test-support/TempFolder.h"

namespace VantrelCommon {
namespace {

using test_support::ChatMLTokenizer;
using test_support::ScriptedChatModel;
using Message = Chat::Message;

// Temperature 0 makes replies repeatable, which the comparisons with a fresh session's text depend
// on.
GenerateParameters greedy() {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 32;
  return parameters;
}

// One reply per exchange, in order: with the defaults a session's first answer ends in "ne" and
// its second in "wo", so the text shows how many exchanges the model has seen.
std::shared_ptr<ModelContainer> scripted(std::vector<std::string> replies = {"%ne", "%wo",
                                                                             "%hree"}) {
  return test_support::scriptedContainer(std::make_shared<ScriptedChatModel>(
      ScriptedChatModel::Options{.replies = std::move(replies)}));
}

// Checks both results of a commit: whether the reply enters the messages, and how the generated
// tokens are divided between those the cache has processed and those it has yet to see.
TEST(ChatSessionConversation, CommitKeepsTheTokensTheCacheProcessed) {
  using Tokens = std::vector<std::int64_t>;
  ChatTurnOutcome text{.text = "hi", .stopReason = GenerateStopReason::length};
  // No text at all, yet accepted: tool calls alone are enough for a reply.
  ChatTurnOutcome calls{.toolCalls = {ToolCall{{"get", {}}, std::nullopt}}};
  ChatTurnOutcome empty{.stopReason = GenerateStopReason::stop};
  // Has the same text as the first outcome, so only the stop reason can make commit refuse it.
  ChatTurnOutcome cancelled{.text = "hi", .stopReason = GenerateStopReason::cancelled};
  // A copy of the accepted outcome, so the rejected call added to it is the sole cause of the
  // refusal.
  ChatTurnOutcome rejected = text;
  rejected.rejectedToolCalls.push_back(RejectedToolCall{});
  const struct {
    const char* name;
    ChatTurnOutcome outcome;
    int processed;
    bool accepted;
    Tokens cached, uncommitted;
  } cases[] = {
      {"all processed", text, 5, true, {1, 2, 3, 7, 8}, {}},
      {"the last not processed", calls, 4, true, {1, 2, 3, 7}, {8}},
      {"the cache behind the record", text, 2, true, {}, {}},
      {"more processed than generated", text, 6, true, {}, {}},
      {"no text or calls", empty, 5, false, {}, {}},
      {"cancelled", cancelled, 5, false, {}, {}},
      {"a rejected call", rejected, 5, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three recorded tokens and the generated 7 and 8 make five. A processed count of 4 therefore
    // leaves 8 uncommitted, while 2 falls short of the record and 6 exceeds the total: both of
    // these drop the token record but still keep the message. The earlier uncommitted 9 must be
    // gone in every case.
    ChatSessionConversation conversation{{Message::user("q")}, {1, 2, 3}, {9}};
    EXPECT_EQ(conversation.commit(c.outcome, {7, 8}, c.processed), c.accepted);
    EXPECT_EQ(conversation.cachedTokens, c.cached);
    EXPECT_EQ(conversation.uncommittedTokens, c.uncommitted);
    // The question stays in place when the reply is refused; only the assistant message is
    // missing.
    ASSERT_EQ(conversation.messages.size(), c.accepted ? 2u : 1u);
    if (c.accepted) {
      const auto& reply = conversation.messages.back();
      EXPECT_EQ(reply.role, Message::Role::assistant);
      EXPECT_EQ(reply.content, c.outcome.text);
      EXPECT_EQ(reply.tool.has_value(), !c.outcome.toolCalls.empty());
    }
  }
}

TEST(ChatSession, TurnsRunInTheOrderAskedAndSeeTheEarlierOnes) {
  const auto model = scripted();
  ChatSession session(model, std::nullopt, {.generateParameters = greedy()});
  auto first = session.streamResponse("one");
  auto second = session.streamResponse("two");
  // Collecting the second stream first also shows that the first turn runs to its end without
  // anyone reading it, since the second has to wait for it.
  const auto secondText = second.collect();
  const auto firstText = first.collect();
  std::string a, b;
  for (const auto& piece : firstText) a += piece;
  for (const auto& piece : secondText) b += piece;
  EXPECT_EQ(a, test_support::freshReply(model, std::nullopt, {}, "one", greedy()));
  // Only a second turn that saw the finished first exchange can match a fresh session that is
  // given it as history.
  EXPECT_EQ(
      b, test_support::freshReply(model, std::nullopt,
                                  {Message::user("one"), Message::assistant(a)}, "two", greedy()));
}

TEST(ChatSession, SettingsChangedAfterACallApplyToTheNextTurn) {
  const auto model = scripted({"%ne two three four five six"});
  ChatSession session(model, std::string("first"), {.generateParameters = greedy()});
  auto stream = session.streamDetails("hi");
  // Changed while the stream is still unread. The first turn must keep the settings it was asked
  // with, so its text is compared with a session using "first" and the full limit of 32.
  session.instructions = "second";
  session.generateParameters.maxTokens = 3;
  const auto first = test_support::readTurn(std::move(stream));
  EXPECT_EQ(first.text, test_support::freshReply(model, std::string("first"), {}, "hi", greedy()));
  const auto second = test_support::detailsTurn(session, "again");
  ASSERT_TRUE(second.info);
  // The scripted reply is longer than three tokens, so the new limit, not the reply's end, has to
  // stop this turn.
  EXPECT_EQ(second.info->generationTokenCount, 3);
  EXPECT_EQ(second.info->stopReason, GenerateStopReason::length);
}

TEST(ChatSession, ClearWaitsForTheRunningTurnAndStartsAfresh) {
  const auto model = scripted();
  ChatSession session(model, std::nullopt, {.generateParameters = greedy()});
  auto stream = session.streamResponse("one");
  // The turn holds the session lock once it yields.
  auto piece = stream.next();
  ASSERT_TRUE(piece);
  // Called between two reads of the stream: the pieces not read yet must still arrive, so that the
  // joined text below is the whole reply.
  session.clear();
  std::string text = *piece;
  while (auto more = stream.next()) text += *more;
  EXPECT_EQ(text, test_support::freshReply(model, std::nullopt, {}, "one", greedy()));
  // The expected reply comes from an empty transcript, so any trace of "one" left in the messages
  // or the caches would show.
  EXPECT_EQ(session.respond("two"),
            test_support::freshReply(model, std::nullopt, {}, "two", greedy()));
  session.synchronize();
}

// clear() and synchronize() take their places among the turns asked for before them, however
// soon after those they are called: the cleared session forgets the turn, and synchronize()
// returns after the turn's last step. Repeated, as a turn's task takes a moment to start.
TEST(ChatSession, ClearAndSynchronizeComeAfterTheTurnsAskedBefore) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Atomic because the model steps on the turn's thread while the test reads the count. It is
    // declared before the model and the session, as the step hook refers to it for as long as they
    // live.
    std::atomic<int> steps = 0;
    const auto model = test_support::scriptedContainer(
        std::make_shared<ScriptedChatModel>(ScriptedChatModel::Options{
            .replies = {"%ne", "%wo"}, .onStep = [&](const auto&) { ++steps; }}));
    ChatSession session(model, std::nullopt, {.generateParameters = greedy()});
    auto first = session.streamResponse("one");
    // Nothing has been read from the first stream yet, so its turn may not even have started; its
    // reply must still come out complete rather than be cancelled.
    session.clear();
    EXPECT_FALSE(first.collect().empty());
    EXPECT_EQ(session.respond("two"),
              test_support::freshReply(model, std::nullopt, {}, "two", greedy()));

    auto third = session.streamResponse("three");
    session.synchronize();
    // Taken before the stream is drained. Collecting reads to the end of the turn, so a step that
    // ran after synchronize() returned would raise the count and fail the comparison.
    const int atSynchronize = steps;
    EXPECT_FALSE(third.collect().empty());
    EXPECT_EQ(steps, atSynchronize);
  }
}

// A generation that fails half-way ends its turn with the model's error after the pieces it
// wrote, and nothing of that turn enters the transcript: the next turn answers as if it had
// never been asked.
TEST(ChatSession, AGenerationThatFailsEndsTheTurnWithItsErrorAndCommitsNothing) {
  // The second reply is longer than the point of failure chosen below, so the turn breaks off
  // inside it.
  auto scripted = std::make_shared<ScriptedChatModel>(
      ScriptedChatModel::Options{.replies = {"%ne", "%wo two", "%hree"}});
  const auto model = test_support::scriptedContainer(scripted);
  ChatSession session(model, std::nullopt, {.generateParameters = greedy()});
  const auto first = session.respond("one");
  const std::vector<Message> transcript{Message::user("one"), Message::assistant(first)};
  const ChatMLTokenizer tokenizer;
  auto messages = transcript;
  messages.push_back(Message::user("two"));
  // The length of the second turn's whole prompt, needed to place the failure. Positions count
  // from 0: a prompt of 50 tokens fills 0 to 49, the first written token is fed at 50 and the
  // fourth at 53, which is the prompt size plus 3.
  const auto prompt =
      tokenizer.encode(tokenizer.render(DefaultMessageGenerator().generate(messages)), false);
  // The step that feeds the fourth written token fails: three pieces come before it.
  scripted->failOnceAt(static_cast<int>(prompt.size()) + 3);
  std::string pieces;
  auto failing = session.streamResponse("two");
  try {
    while (auto piece = failing.next()) pieces += *piece;
    // Not FAIL(), which would return at once: the checks after the catch still run.
    ADD_FAILURE() << "the turn ended without the model's error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "scripted failure");
  }
  EXPECT_FALSE(pieces.empty());
  // The transcript here lacks "two", so a leftover question or partial reply would change the
  // answer. The scripted failure happens once and is already used up.
  EXPECT_EQ(session.respond("three"),
            test_support::freshReply(model, std::nullopt, transcript, "three", greedy()));
}

// Holds one session inside a model step while another one answers. If the shared container let
// only one generation run at a time, this test would hang in the second session's respond()
// instead of reporting a failed check.
TEST(ChatSession, SessionsOverOneContainerGenerateAtTheSameTime) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  const ChatMLTokenizer tokenizer;
  const auto slow = tokenizer.encode("slow", false);
  auto model = std::make_shared<ScriptedChatModel>(ScriptedChatModel::Options{
      .replies = {"%ne"}, .onStep = [&](const test_support::Tokens& prefix) {
        // Steps whose tokens do not contain "slow" return before touching the mutex, so the second
        // session can never block here.
        if (std::search(prefix.begin(), prefix.end(), slow.begin(), slow.end()) == prefix.end()) {
          return;
        }
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // The wait gives up the mutex, which lets the test thread see held. Since released stays
        // true, the later steps of the same turn pass straight through.
        changed.wait(lock, [&] { return released; });
      }});
  const auto container = test_support::scriptedContainer(model);
  ChatSession a(container, std::nullopt, {.generateParameters = greedy()});
  ChatSession b(container, std::nullopt, {.generateParameters = greedy()});
  auto waiting = a.streamResponse("slow");
  {
    // Without this wait the second session could answer before the first had entered the model,
    // and the test would prove nothing. The block also ends the lock before the mutex is taken
    // again below.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return held; });
  }
  // The first session is inside its generation; the second answers meanwhile.
  EXPECT_FALSE(b.respond("fast").empty());
  {
    // Set under the mutex, so the change cannot slip between the waiting step's check of released
    // and its going to sleep.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_FALSE(waiting.collect().empty());
}

TEST(ChatSession, PromptsBeginWithTheInstructionsAndTheHistory) {
  const auto model = scripted();
  const ChatMLTokenizer tokenizer;
  // Renders role and content pairs directly instead of going through Message, so the expected
  // count does not depend on how the session converts its messages.
  auto promptTokens = [&](std::vector<MessageDictionary> messages) {
    return static_cast<std::int64_t>(tokenizer.encode(tokenizer.render(messages), false).size());
  };
  const MessageDictionary user = {{"role", "user"}, {"content", "hi"}};
  const struct {
    const char* name;
    std::optional<std::string> instructions;
    std::optional<std::vector<Message>> history;
    std::vector<MessageDictionary> rendered;
  } cases[] = {
      {"no instructions", std::nullopt, std::nullopt, {user}},
      // Empty instructions still make a system message.
      {"empty instructions",
       std::string(),
       std::nullopt,
       {{{"role", "system"}, {"content", ""}}, user}},
      {"an empty history", std::nullopt, std::vector<Message>{}, {user}},
      {"a history",
       std::nullopt,
       std::vector<Message>{Message::user("a"), Message::assistant("b")},
       {{{"role", "user"}, {"content", "a"}}, {{"role", "assistant"}, {"content", "b"}}, user}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty history is still a history: that case goes through the constructor that takes one
    // and must give the same prompt as having none.
    auto session = c.history ? std::make_unique<ChatSession>(model, c.instructions, *c.history,
                                                             ChatSession::Settings{})
                             : std::make_unique<ChatSession>(model, c.instructions);
    session->generateParameters = greedy();
    const auto turn = test_support::detailsTurn(*session, "hi");
    ASSERT_TRUE(turn.info);
    // This is each session's first turn, so no part of the prompt is reused and promptTokenCount
    // covers all of it.
    EXPECT_EQ(turn.info->promptTokenCount, promptTokens(c.rendered));
  }
}

// The model calls "get" while the settings declare no tools. With a dispatcher present the call
// must be rejected as undeclared, not handed to the dispatcher, whose "x" would let the turn go
// on.
TEST(ChatSession, ADispatcherWithoutToolsChecksCallsAgainstNone) {
  ChatSession session(
      scripted({"<tool_call>\n{\"name\": \"get\", \"arguments\": {}}\n</tool_call>"}), std::nullopt,
      {.generateParameters = greedy(), .toolDispatch = [](const ToolCall&) { return "x"; }});
  // The scripted call is 57 characters long. A limit of 96 has room for it even at one token per
  // character, where the 32 of greedy() would cut it off before its closing tag.
  session.generateParameters.maxTokens = 96;
  try {
    session.respond("go");
    FAIL() << "no error";
  } catch (const RejectedToolCallError& error) {
    EXPECT_EQ(error.rejection().reason, RejectedToolCall::Reason::undeclaredTool);
  }
}

// A turn without messages generates nothing, so its stream has no events, not even a completion
// record. It still moves the caches from planned to realized, with no token processed.
TEST(ChatSession, EmptyTurnRealizesTheCachesAndEndsAtOnce) {
  ChatSession session(scripted(), std::nullopt, {.generateParameters = greedy()});
  EXPECT_EQ(session.cacheStatus().phase, KVCacheStatus::Phase::planned);
  EXPECT_TRUE(session.streamDetails(std::vector<Message>{}).collect().empty());
  const auto status = session.cacheStatus();
  EXPECT_EQ(status.phase, KVCacheStatus::Phase::realized);
  EXPECT_EQ(status.processedTokenCount, 0);
}

TEST(ChatSession, SavedCachesContinueInARestoredSession) {
  const auto model = scripted();
  ChatSession session(model, std::nullopt, {.generateParameters = greedy()});
  try {
    session.saveCache("/nonexistent");
    FAIL() << "no error";
  } catch (const ChatSessionError& error) {
    EXPECT_EQ(error.kind(), ChatSessionError::Kind::noCacheAvailable);
    EXPECT_STREQ(error.what(),
                 "No KV cache is available. Call respond() or streamResponse() before "
                 "saveCache(to:).");
  }
  ChatSession withHistory(model, std::nullopt, std::vector<Message>{Message::user("x")});
  // A history alone is not enough for saving: it gives the session messages, but caches exist only
  // after a turn.
  EXPECT_THROW(withHistory.saveCache("/nonexistent"), ChatSessionError);

  const auto first = session.respond("one");
  const test_support::TempFolder folder;
  const auto path = (folder.path() / "session.safetensors").string();
  session.saveCache(path);
  const auto snapshot = loadPromptCacheSnapshot(path);
  EXPECT_TRUE(snapshot.metadata.empty());
  // A missing count becomes -1, which matches neither a real count nor an empty optional in the
  // restored session's status, so the comparison below cannot pass by accident.
  const int processed = session.cacheStatus().processedTokenCount.value_or(-1);

  // Without a transcript the restored session prefills only the new messages after the caches.
  ChatSession restored(model, std::nullopt, loadPromptCacheSnapshot(path),
                       {.generateParameters = greedy()});
  EXPECT_EQ(restored.cacheStatus().processedTokenCount, processed);
  const auto continued = test_support::detailsTurn(restored, "two");
  ASSERT_TRUE(continued.info);
  // Zero although the caches already hold the first exchange: the prompt is the new message alone,
  // and none of that is in the caches.
  EXPECT_EQ(continued.info->cachedPromptTokenCount, 0);
  const ChatMLTokenizer tokenizer;
  EXPECT_EQ(continued.info->promptTokenCount,
            static_cast<std::int64_t>(
                tokenizer.encode(tokenizer.render({{{"role", "user"}, {"content", "two"}}}), false)
                    .size()));
  // The reply is the second one: the restored caches hold the first exchange.
  EXPECT_EQ(continued.text.substr(1), "wo");
  // The first character is skipped in both replies, and the rest tells the first scripted reply
  // from the second.
  EXPECT_EQ(first.substr(1), "ne");
}

TEST(ChatSession, ChangedCacheSettingsAreReported) {
  const KVCacheConfiguration before{};
  // Differs from the earlier configuration in the compatibility policy only, which is enough to
  // count as a change.
  const KVCacheConfiguration after{
      .compatibility = KVCacheConfiguration::CompatibilityPolicy::requireAtLeastOneLayer};
  auto parameters = greedy();
  parameters.kvCache = before;
  const auto model = scripted();
  ChatSession session(model, std::nullopt, {.generateParameters = parameters});
  // No report exists until a turn has built the caches.
  EXPECT_FALSE(session.kvCacheRuntimeReport());
  session.respond("one");
  const auto report = session.kvCacheRuntimeReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->requestedConfiguration, before);
  session.generateParameters.kvCache = after;
  try {
    // Asking for the report is enough to raise the error; no turn has to run first. The error
    // carries both configurations.
    session.kvCacheRuntimeReport();
    FAIL() << "no error";
  } catch (const ChatSessionError& error) {
    EXPECT_EQ(error.kind(), ChatSessionError::Kind::kvCacheConfigurationChanged);
    EXPECT_EQ(error.previous(), before);
    EXPECT_EQ(error.requested(), after);
  }
  // With a transcript the next turn rebuilds silently.
  EXPECT_FALSE(session.respond("two").empty());

  // Caches handed in without a transcript cannot be rebuilt: the turn fails.
  ChatSession adopted(model, std::nullopt, model->perform([](ModelContext& context) {
    return context.model->newCache(std::nullopt);
  }),
                      std::nullopt, {.generateParameters = parameters});
  // The first turn succeeds because the settings still match the caches; only the change after it
  // makes the next one throw.
  EXPECT_FALSE(adopted.respond("x").empty());
  adopted.generateParameters.kvCache = after;
  EXPECT_THROW(adopted.respond("y"), ChatSessionError);
  // The same settings from the legacy fields and the typed setting are not the same plan.
  const KVCachePlan typed(KVCacheConfiguration{}, KVCacheRequestSource::typed);
  const KVCachePlan legacy(KVCacheConfiguration{}, KVCacheRequestSource::legacy);
  // A storage without any layers is enough, as the check looks at the plan it was made with. The
  // null draft leaves only the main storage to compare.
  const KVCacheStorage storage({}, typed);
  EXPECT_THROW(validateCachePlan(legacy, storage, nullptr), ChatSessionError);
  EXPECT_NO_THROW(validateCachePlan(typed, storage, nullptr));
  EXPECT_THROW(validateCachePlan(KVCachePlan::disabled(), storage, nullptr), ChatSessionError);
}

}  // namespace
}  // namespace VantrelCommon
