// Tool calls of a turn dispatched into further rounds, rejected calls, failing dispatchers and
// cancelled loops.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "VantrelCommon/session/ChatSession.h"
#include "support/ChatFixtures.h"
#include "support/ChatTurns.h"

namespace VantrelCommon {
namespace {

using test_support::ScriptedChatModel;
using Message = Chat::Message;

// Well formed and naming a declared tool, so it is accepted. The tokenizer turns each tag into a
// single token and every other byte into one of its own.
const std::string kCall =
    "<tool_call>\n{\"name\": \"get\", \"arguments\": {\"k\": 1}}\n</tool_call>";
const std::string kOtherCall =
    "<tool_call>\n{\"name\": \"put\", \"arguments\": {\"k\": 2}}\n</tool_call>";
// The arguments object is never closed although the end tag arrives, so the call is rejected as
// malformed syntax and not as incomplete output.
const std::string kMalformed = "<tool_call>\n{\"name\": \"get\", \"arguments\": {\n</tool_call>";

ToolDefinitions declared() {
  ToolDefinitions tools;
  for (const char* name : {"get", "put"}) {
    tools.push_back({{"type", "function"},
                     {"function", {{"name", name}, {"parameters", {{"type", "object"}}}}}});
  }
  return tools;
}

// A null dispatch leaves calls to the caller and ends the turn after the round. The limit of 96
// tokens holds the longest scripted round: kCall and kOtherCall take 42 tokens each, 84 together,
// and the end token makes 85.
ChatSession::Settings settings(ToolDispatch dispatch = nullptr) {
  ChatSession::Settings settings;
  settings.tools = declared();
  settings.generateParameters.temperature = 0;
  settings.generateParameters.maxTokens = 96;
  settings.toolDispatch = std::move(dispatch);
  return settings;
}

// Replies are picked by assistant headers, not by user prompts. A round that follows tool results
// adds a header too, so it moves on to the next reply within the same turn.
std::shared_ptr<ModelContainer> scripted(std::vector<std::string> replies) {
  return test_support::scriptedContainer(std::make_shared<ScriptedChatModel>(
      ScriptedChatModel::Options{.replies = std::move(replies)}));
}

TEST(ChatToolRounds, CallsAreDispatchedInOrderAndTheirResultsContinueTheTurn) {
  const auto model = scripted({kCall + kOtherCall, "%one"});
  std::vector<ToolCall> dispatched;
  ChatSession session(model, std::nullopt, settings([&](const ToolCall& call) {
                        dispatched.push_back(call);
                        // An empty result is still a tool message.
                        return call.function.name == "get" ? std::string("sunny") : std::string();
                      }));
  const auto reply = session.respond("weather?");
  // Must be an ASSERT, since the entries are indexed below.
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[0].function.name, "get");
  EXPECT_EQ(dispatched[1].function.name, "put");
  // The second round answers as a fresh session over the transcript with both results.
  ChatSession fresh(
      model, std::nullopt,
      std::vector<Message>{Message::user("weather?"), Message::assistant("", {}, {}, dispatched)},
      settings());
  // The stored assistant message and the new header make two headers, so the fresh session also
  // writes "%one". Its first letter is computed from all tokens before the header, so a missing,
  // reordered or altered result would most likely change it.
  EXPECT_EQ(reply, fresh.respond({Message::toolResult("sunny", dispatched[0].id, "get"),
                                  Message::toolResult("", dispatched[1].id, "put")}));
}

TEST(ChatToolRounds, AFailingDispatcherEndsTheTurnAndTheNextRebuilds) {
  const auto model = scripted({kCall, "%one", "%gain"});
  // The return type has to be spelled out: a body that only throws would deduce void, which does
  // not fit a dispatcher returning a string.
  ChatSession session(model, std::nullopt, settings([](const ToolCall&) -> std::string {
                        throw std::runtime_error("tool down");
                      }));
  try {
    session.respond("weather?");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "tool down");
  }
  // With the failed turn gone the prompt has one assistant header again, so the model writes kCall
  // once more. Without a dispatcher that call ends the turn instead of throwing again.
  session.toolDispatch = nullptr;
  const auto next = test_support::detailsTurn(session, "hello");
  ASSERT_TRUE(next.info);
  // Zero cached tokens shows that the whole prompt was processed anew and nothing of the failed
  // turn's cache was reused.
  EXPECT_EQ(next.info->cachedPromptTokenCount, 0);
  // The failed turn left nothing in the transcript.
  EXPECT_EQ(next.text,
            test_support::freshReply(model, std::nullopt, {}, "hello", session.generateParameters));
}

TEST(ChatToolRounds, RejectedCallsEndStringStreamsAndDispatchingTurns) {
  const struct {
    const char* name;
    bool details;
    bool dispatcher;
    bool throws;
  } cases[] = {
      {"string stream", false, false, true},
      {"details without dispatcher", true, false, false},
      {"details with dispatcher", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // The valid call comes first in the round, so the test can tell whether it is run before the
    // rejection behind it is known.
    ChatSession session(scripted({kCall + kMalformed, "%one"}), std::nullopt,
                        settings(c.dispatcher ? ToolDispatch([&](const ToolCall&) {
                          ++calls;
                          return std::string("x");
                        })
                                              : nullptr));
    try {
      if (c.details) {
        // With a dispatcher the exception leaves readTurn here, so the two counts below are
        // checked only for the case without one.
        const auto turn = test_support::readTurn(session.streamDetails("go"));
        EXPECT_EQ(turn.rejected.size(), 1u);
        EXPECT_EQ(turn.toolCalls.size(), 1u);
      } else {
        session.respond("go");
      }
      EXPECT_FALSE(c.throws);
    } catch (const RejectedToolCallError& error) {
      EXPECT_TRUE(c.throws);
      EXPECT_EQ(error.rejection().reason, RejectedToolCall::Reason::malformedSyntax);
    }
    // One rejected call holds back the whole round: the valid call before it is not dispatched
    // either.
    EXPECT_EQ(calls, 0);
    // The round was not accepted: the next turn rebuilds (and, without a dispatcher, ends after
    // the same rejected call).
    session.toolDispatch = nullptr;
    const auto next = test_support::detailsTurn(session, "again");
    ASSERT_TRUE(next.info);
    EXPECT_EQ(next.info->cachedPromptTokenCount, 0);
  }
}

TEST(ChatToolRounds, CallsWithoutADispatcherEndTheTurnAfterTheRound) {
  ChatSession session(scripted({"%ook" + kCall}), std::nullopt, settings());
  const auto text = session.respond("go");
  // One letter for "%" plus "ook" makes 4 bytes; the call is not part of the text. Only the size
  // is compared because the letter depends on the prompt.
  EXPECT_EQ(text.size(), 4u);
  const auto details = test_support::detailsTurn(session, "go on");
  EXPECT_EQ(details.toolCalls.size(), 1u);
}

TEST(ChatToolRounds, CancellingTheStreamEndsTheLoop) {
  std::mutex mutex;
  std::condition_variable changed;
  int dispatched = 0;
  bool cancelled = false;
  // The single reply repeats, so every round asks for another call and only the cancellation can
  // end the loop.
  ChatSession session(scripted({kCall}), std::nullopt, settings([&](const ToolCall&) {
                        std::unique_lock lock(mutex);
                        ++dispatched;
                        changed.notify_all();
                        // Holds the third dispatch open until the test has cancelled. The wait
                        // releases the mutex, which lets the test thread read the count.
                        if (dispatched == 3) changed.wait(lock, [&] { return cancelled; });
                        return std::string("again");
                      }));
  auto stream = session.streamDetails("loop");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return dispatched == 3; });
  }
  // Cancelling comes before the flag is set, while the dispatcher is still blocked. In the
  // opposite order the third call could return early and a fourth round could start.
  stream.cancel();
  {
    std::lock_guard lock(mutex);
    cancelled = true;
  }
  changed.notify_all();
  // Waits for the turn to finish, so the count is final and can be read without the lock.
  session.synchronize();
  EXPECT_EQ(dispatched, 3);
}

}  // namespace
}  // namespace VantrelCommon
