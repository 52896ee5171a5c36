/*
 * Exercises a channel from both ends: values posted by one or more threads come out in order, and
 * finish, cancel, a stopped receive or destruction ends it. After an end posts are refused; finish
 * leaves buffered values to be received, cancel drops them. The termination handler is expected
 * once per channel, with the reason of whichever end came first. Threads are lined up with
 * latches, and results they write are checked after the join.
 */
#include "runtime/Channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using runtime::Channel;
using runtime::ChannelTermination;

TEST(Channel, ConcurrentProducersKeepTheirOrderAndLoseNothing) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 20000;
  Channel<std::pair<int, int>> channel;
  // One more than the producers, for the main thread, so that all of them begin posting together
  // while the consumer is already started.
  std::latch start(kProducers + 1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(channel.post({p, i}));
    });
  }
  // The sequence number expected next from each producer. Values of different producers may
  // interleave freely, but a gap, a repeat or a swap within one producer fails at once.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  std::thread consumer([&] {
    for (auto& [producer, sequence] : channel) {
      ASSERT_EQ(sequence, next[producer]) << "producer " << producer;
      ++next[producer];
      ++received;
    }
  });
  start.arrive_and_wait();
  for (auto& producer : producers) producer.join();
  // Only after all producers are joined, since a post after finish would be refused. It also ends
  // the consumer's loop, which would otherwise wait for more.
  channel.finish();
  consumer.join();
  EXPECT_EQ(received, kProducers * kPerProducer);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

TEST(Channel, FinishKeepsBufferedValuesAndIgnoresLaterPosts) {
  Channel<std::string> channel;
  EXPECT_TRUE(channel.post("a"));
  EXPECT_TRUE(channel.post("b"));
  channel.finish();
  EXPECT_FALSE(channel.post("late"));
  EXPECT_TRUE(channel.isEnded());
  std::vector<std::string> got;
  // The loop ends by itself once both values are taken, because the channel is already finished.
  for (auto& value : channel.elements()) got.push_back(value);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // With the buffer empty after the end, even the waiting form returns at once.
  EXPECT_EQ(channel.receive(), std::nullopt);
  EXPECT_EQ(channel.tryReceive(), std::nullopt);
}

TEST(Channel, CancelDropsBufferedValues) {
  Channel<int> channel;
  channel.post(1);
  channel.cancel();
  EXPECT_FALSE(channel.post(2));
  EXPECT_EQ(channel.bufferedCount(), 0u);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(Channel, TerminationHandlerRunsExactlyOnce) {
  std::atomic<int> calls{0};
  std::atomic<int> lastReason{-1};
  {
    Channel<int> channel;
    channel.setOnTermination([&](ChannelTermination reason) {
      ++calls;
      lastReason = static_cast<int>(reason);
    });
    // Two threads finish and two cancel at the same moment, so either reason may win; only the
    // number of calls is certain.
    std::latch start(4);
    std::vector<std::thread> enders;
    for (int i = 0; i < 4; ++i) {
      enders.emplace_back([&, i] {
        start.arrive_and_wait();
        if (i % 2 == 0) {
          channel.finish();
        } else {
          channel.cancel();
        }
      });
    }
    for (auto& t : enders) t.join();
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(calls, 1) << "destruction after the end must not call the handler again";
}

TEST(Channel, TerminationHandlerReasons) {
  // The lambdas capture nothing, so they convert to plain function pointers and the table needs no
  // std::function.
  struct Case {
    const char* name;
    void (*end)(Channel<int>&);
    ChannelTermination expected;
  };
  const Case cases[] = {
      {"finish", [](Channel<int>& c) { c.finish(); }, ChannelTermination::finished},
      {"cancel", [](Channel<int>& c) { c.cancel(); }, ChannelTermination::cancelled},
      {"stopped receive",
       [](Channel<int>& c) {
         // The token is stopped before the call: receive on the empty channel returns nothing and
         // also ends the channel as cancelled.
         std::stop_source stop;
         stop.request_stop();
         EXPECT_EQ(c.receive(stop.get_token()), std::nullopt);
       },
       ChannelTermination::cancelled},
  };
  for (const auto& c : cases) {
    Channel<int> channel;
    std::vector<ChannelTermination> seen;
    channel.setOnTermination([&](ChannelTermination reason) { seen.push_back(reason); });
    c.end(channel);
    // Further ends after the first must add no second reason and not replace the one seen.
    channel.finish();
    channel.cancel();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0], c.expected) << c.name;
  }
}

TEST(Channel, HandlerSetAfterTheEndRunsAtOnce) {
  Channel<int> channel;
  channel.finish();
  int calls = 0;
  channel.setOnTermination([&](ChannelTermination reason) {
    EXPECT_EQ(reason, ChannelTermination::finished);
    ++calls;
  });
  // The end has been reported to the first handler by now, so this one is not called and the count
  // stays at 1.
  channel.setOnTermination([&](ChannelTermination) { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Channel, DestroyingAnOpenChannelCountsAsCancelled) {
  std::vector<ChannelTermination> seen;
  {
    // The inner scope destroys the channel while `seen`, to which the handler refers, still
    // exists.
    Channel<int> channel;
    channel.setOnTermination([&](ChannelTermination reason) { seen.push_back(reason); });
  }
  EXPECT_EQ(seen, std::vector<ChannelTermination>{ChannelTermination::cancelled});
}

TEST(Channel, StopReachesAWaitingConsumer) {
  Channel<int> channel;
  std::stop_source stop;
  // Shows that the consumer has started, not that it already waits. The outcome is the same if the
  // stop comes first, as receive then returns empty and cancels too.
  std::latch waiting(1);
  std::atomic<bool> returnedEmpty{false};
  std::vector<ChannelTermination> seen;
  channel.setOnTermination([&](ChannelTermination reason) { seen.push_back(reason); });
  std::thread consumer([&] {
    waiting.count_down();
    returnedEmpty = !channel.receive(stop.get_token()).has_value();
  });
  waiting.wait();
  stop.request_stop();
  consumer.join();
  EXPECT_TRUE(returnedEmpty);
  // A stopped receive ends the channel for producers as well, not just for that one call.
  EXPECT_FALSE(channel.post(1));
  EXPECT_EQ(seen, std::vector<ChannelTermination>{ChannelTermination::cancelled});
}

TEST(Channel, WaitingConsumerWakesForAPostAndForFinish) {
  Channel<int> channel;
  std::latch started(1);
  std::vector<int> got;
  std::thread consumer([&] {
    started.count_down();
    while (auto value = channel.receive()) got.push_back(*value);
  });
  // The consumer may or may not be waiting yet; values posted early stay buffered, so 7 and 8
  // arrive in either case.
  started.wait();
  channel.post(7);
  channel.post(8);
  // Without this the consumer would wait for a third value and the join would never return.
  channel.finish();
  consumer.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

}  // namespace
