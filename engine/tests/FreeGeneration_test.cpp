// The free path's reading of a generation stream, over streams fed by hand.
#include "engine/FreeGeneration.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "runtime/Cancellation.h"
#include "service/OrletLLMFailure.h"

namespace engine {
namespace {

using service::OrletLLMFailure;
using Stage = service::OrletLLMProgress::Stage;
using VantrelCommon::GenerateCompletionInfo;
using VantrelCommon::GenerateStopReason;
using VantrelCommon::Generation;
using VantrelCommon::GenerationStream;

// The progress tables below write this count out as reading(7, 7), so a new value must be changed
// there too.
constexpr std::int64_t kPromptTokens = 7;
constexpr std::int64_t kMaxOutputTokens = 50;

// Both times are exact in binary, so the tests can compare them with EXPECT_EQ instead of a
// tolerance.
GenerateCompletionInfo completion(GenerateStopReason reason, std::int64_t tokens = 3) {
  return {.promptTokenCount = kPromptTokens,
          .generationTokenCount = tokens,
          .promptTime = 0.25,
          .generateTime = 1.5,
          .stopReason = reason};
}

// A stream that holds the elements and has ended, with the error of a generation that failed
// when there is one.
GenerationStream<Generation> streamOf(std::vector<Generation> elements, bool finished = true,
                                      std::exception_ptr error = nullptr) {
  // Everything is queued before the stream is handed out, so the tests run on one thread and do
  // not depend on timing. With finished false the channel stays open after its last element, as in
  // a generation still running.
  auto channel = std::make_shared<runtime::Channel<Generation>>();
  auto failure = std::make_shared<VantrelCommon::GenerationFailure>();
  for (auto& element : elements) channel->post(std::move(element));
  if (error) failure->set(error);
  if (finished) channel->finish();
  return GenerationStream<Generation>(channel, failure);
}

// The number and the space after it keep the pieces apart in the joined text: three pieces give "0
// 1 2 ", so a lost, repeated or swapped piece changes the result.
std::string pieceText(int i) {
  std::string text = std::to_string(i);
  text += ' ';
  return text;
}

std::vector<Generation> pieces(int count) {
  std::vector<Generation> out;
  for (int i = 0; i < count; ++i) out.push_back(Generation::chunk(pieceText(i)));
  return out;
}

// What a run that returned left behind. When consumeFreeGeneration throws, consume passes the
// exception on and the progress gathered so far is lost with it.
struct Consumed {
  std::vector<Stage> progress;
  Outcome outcome;
};

// Reads a stream that has already ended, with an empty stop token, so no stop can be requested and
// any cancellation comes from the stream's own record.
Consumed consume(std::vector<Generation> elements, std::exception_ptr error = nullptr) {
  Consumed run;
  auto stream = streamOf(std::move(elements), true, error);
  run.outcome =
      consumeFreeGeneration(stream, kPromptTokens, kMaxOutputTokens,
                            [&](const Stage& stage) { run.progress.push_back(stage); }, {});
  return run;
}

// The reading report comes with the first piece, so a stream without pieces reports nothing.
// Writing is reported at full multiples of 16 only: 40 pieces give 16 and 32, and the last 8 go
// unreported.
TEST(FreeGeneration, WritingIsReportedEverySixteenPiecesAfterTheWholePromptWasRead) {
  struct Case {
    int pieces;
    std::vector<Stage> progress;
  };
  const Case cases[] = {
      {0, {}},
      {1, {Stage::reading(7, 7)}},
      {15, {Stage::reading(7, 7)}},
      {16, {Stage::reading(7, 7), Stage::writing(16)}},
      {40, {Stage::reading(7, 7), Stage::writing(16), Stage::writing(32)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces);
    auto elements = pieces(c.pieces);
    // Without this record even a complete text would end as a failure, as the table of endings
    // below shows.
    elements.push_back(Generation::info(completion(GenerateStopReason::stop)));
    const Consumed run = consume(std::move(elements));
    EXPECT_EQ(run.progress, c.progress);
    std::string text;
    // For no pieces the expected text is empty, and the run still returns an outcome: a normal
    // stop with nothing written is not a failure at this level.
    for (int i = 0; i < c.pieces; ++i) text += pieceText(i);
    EXPECT_EQ(run.outcome.text, text);
  }
}

// A completion record does not end the reading: "b" comes after the first one and still joins the
// text. The two records differ in their token count, 1 and 9, so the 9 shows that the later one
// replaced the earlier. The tool call between the pieces leaves no trace in the text.
TEST(FreeGeneration, TheOutcomeCarriesTheLastCompletionRecordAndDropsToolCalls) {
  VantrelCommon::ToolCall call;
  call.function.name = "lookup";
  const Consumed run =
      consume({Generation::chunk("a"), Generation::toolCall(call),
               Generation::info(completion(GenerateStopReason::stop, 1)), Generation::chunk("b"),
               Generation::info(completion(GenerateStopReason::stop, 9))});
  EXPECT_EQ(run.outcome.text, "ab");
  EXPECT_EQ(run.outcome.promptTokens, kPromptTokens);
  EXPECT_EQ(run.outcome.outputTokens, 9);
  EXPECT_EQ(run.outcome.promptSeconds, 0.25);
  EXPECT_EQ(run.outcome.generateSeconds, 1.5);
}

TEST(FreeGeneration, EndingsThatAreNoAnswerAreTypedFailures) {
  struct Case {
    const char* name;
    // Empty when the stream ends without a completion record, as it does in the rows that carry an
    // error.
    std::optional<GenerateStopReason> reason;
    OrletLLMFailure expected;
    std::exception_ptr error = nullptr;
  };
  const Case cases[] = {
      {"no completion record", std::nullopt,
       OrletLLMFailure::engine("generation ended without its statistics")},
      // The token loop failed: its own error, not the missing record, is the cause.
      {"a failed generation", std::nullopt, OrletLLMFailure::engine("out of memory"),
       std::make_exception_ptr(std::runtime_error("out of memory"))},
      // Its worker could not start: the system's text alone would not say that it was a thread.
      {"no thread for the generation", std::nullopt,
       OrletLLMFailure::engine("out of threads: the system would not start a thread this request "
                               "needs (Resource temporarily unavailable)"),
       std::make_exception_ptr(
           std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)))},
      {"stop by length", GenerateStopReason::length,
       OrletLLMFailure::outputIncomplete(kMaxOutputTokens)},
      // The loop ended on its own as cancelled while the request was not: the text is cut short.
      {"cancelled by the loop", GenerateStopReason::cancelled, OrletLLMFailure::cancelled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each ending follows three pieces of text, so the cases also show that text already received
    // does not turn a bad ending into an answer.
    auto elements = pieces(3);
    if (c.reason) elements.push_back(Generation::info(completion(*c.reason)));
    try {
      // The outcome is ignored, since each row must throw; an exception of another type is not
      // caught here and fails the test.
      consume(std::move(elements), c.error);
      ADD_FAILURE() << "no failure";
    } catch (const OrletLLMFailure& failure) {
      EXPECT_EQ(failure, c.expected) << failure.what();
    }
  }
}

// A stop by the request itself leaves as runtime::CancellationError, unlike the loop's own
// cancelled record above, which becomes an OrletLLMFailure.
TEST(FreeGeneration, AStoppedRequestEndsTheStreamAndThrowsCancellation) {
  std::stop_source stop;
  // Left unfinished, so the end of the stream cannot be what ends the call.
  auto stream = streamOf(pieces(2), false);
  std::vector<Stage> progress;
  // Requested before the call, so the token is already stopped when reading begins and the result
  // does not hang on timing.
  stop.request_stop();
  EXPECT_THROW(consumeFreeGeneration(
                   stream, kPromptTokens, kMaxOutputTokens,
                   [&](const Stage& stage) { progress.push_back(stage); }, stop.get_token()),
               runtime::CancellationError);
}

}  // namespace
}  // namespace engine
