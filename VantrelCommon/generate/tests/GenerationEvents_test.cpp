// Decoder events into the text stream, and the stream's element type.
#include "VantrelCommon/generate/GenerationEvents.h"

#include <gtest/gtest.h>

namespace VantrelCommon {
namespace {

// Five events go in but two elements come out: reasoning and protocol errors return proceed
// without sending anything, and stop is told to the caller by its outcome alone.
TEST(GenerationEventsTest, EachEventKind) {
  // Nothing reads the channel until every event has been passed in, so a send here must not wait
  // for a reader.
  runtime::Channel<Generation> stream;
  const ToolCall call{.function = {.name = "weather", .arguments = {}}, .id = "call-1"};
  EXPECT_EQ(yieldGenerationEvent(TokenStreamEvent::reasoning("hmm"), stream),
            GenerationEventOutcome::proceed);
  EXPECT_EQ(yieldGenerationEvent(TokenStreamEvent::protocolError("bad frame"), stream),
            GenerationEventOutcome::proceed);
  EXPECT_EQ(yieldGenerationEvent(TokenStreamEvent::response("Hi"), stream),
            GenerationEventOutcome::proceed);
  EXPECT_EQ(yieldGenerationEvent(TokenStreamEvent::toolCall(call), stream),
            GenerationEventOutcome::proceed);
  EXPECT_EQ(yieldGenerationEvent(TokenStreamEvent::stop(), stream), GenerationEventOutcome::stop);
  // The loop below runs until receive returns nothing, so the channel has to be finished first;
  // elements already queued are still delivered.
  stream.finish();
  std::vector<Generation> elements;
  while (auto element = stream.receive()) elements.push_back(std::move(*element));
  EXPECT_EQ(elements,
            (std::vector<Generation>{Generation::chunk("Hi"), Generation::toolCall(call)}));
  EXPECT_EQ(elements[0].chunk(), "Hi");
  // Each accessor answers only for its own kind and is empty for the others, which lets a reader
  // try them in turn.
  EXPECT_EQ(elements[0].toolCall(), std::nullopt);
  EXPECT_EQ(elements[1].toolCall(), call);
  EXPECT_EQ(elements[1].info(), std::nullopt);
}

TEST(GenerationEventsTest, AResponseAfterTheConsumerLeftReportsIt) {
  runtime::Channel<Generation> stream;
  stream.cancel();
  // The consumer's absence shows only when there is something to send. Reasoning sends nothing, so
  // on the same cancelled channel it still returns proceed.
  EXPECT_EQ(yieldGenerationEvent(TokenStreamEvent::response("late"), stream),
            GenerationEventOutcome::consumerGone);
  EXPECT_EQ(yieldGenerationEvent(TokenStreamEvent::reasoning("late"), stream),
            GenerationEventOutcome::proceed);
}

TEST(GenerationEventsTest, CollectAppends) {
  // No list yet means a new one is started; the second call passes the first result back in and
  // gets it extended, with the order kept.
  auto list = Generation::collect(std::nullopt, Generation::chunk("a"));
  EXPECT_EQ(list.size(), 1u);
  list = Generation::collect(list, Generation::info({.generationTokenCount = 1}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].info()->generationTokenCount, 1);
}

}  // namespace
}  // namespace VantrelCommon
