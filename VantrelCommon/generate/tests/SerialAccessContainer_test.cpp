// Serial access to one value, one-shot boxes, and the generation worker's thread.
#include "VantrelCommon/generate/SerialAccessContainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace VantrelCommon {
namespace {

// Four threads make 50 updates each, so 200 entries must remain. A lost or torn push_back would
// show in the size, and the counter detects overlap directly.
TEST(SerialAccessContainerTest, BodiesNeverOverlap) {
  SerialAccessContainer<std::vector<int>> container({});
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        container.update([&](std::vector<int>& values) {
          // fetch_add returns the count before the increment, so anything but zero means another
          // body is still running.
          if (inside.fetch_add(1) != 0) overlapped = true;
          values.push_back(t);
          // Giving up the processor while inside widens the window in which a second body could
          // enter.
          std::this_thread::yield();
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(container.read([](std::vector<int>& values) { return values.size(); }), 200u);
}

TEST(SerialAccessContainerTest, ReadGetsACopyUpdateTheValue) {
  SerialAccessContainer<int> container(1);
  // The body may modify what it is given, yet the 2 it returns never reaches the container, as the
  // next read shows.
  EXPECT_EQ(container.read([](int& value) { return ++value; }), 2);
  EXPECT_EQ(container.read([](int& value) { return value; }), 1);
  container.update([](int& value) { value = 5; });
  EXPECT_EQ(container.read([](const int& value) { return value; }), 5);
}

TEST(SerialAccessContainerTest, AThrowingBodyReleasesTheAccessAndKeepsItsChanges) {
  SerialAccessContainer<int> container(0);
  EXPECT_THROW(container.update([](int& value) {
    value = 7;
    throw std::runtime_error("failed");
  }),
               std::runtime_error);
  // A separate thread makes the check real: if the access were still held, the join would hang.
  // The result 8 is the 7 set before the throw plus 1.
  std::thread other([&] { container.update([](int& value) { value += 1; }); });
  other.join();
  EXPECT_EQ(container.read([](int& value) { return value; }), 8);
}

TEST(SendableBoxTest, HandsItsValueOutOnce) {
  SendableBox<std::unique_ptr<int>> box(std::make_unique<int>(3));
  EXPECT_EQ(*box.consume(), 3);
  // The death test runs the second consume in a child process, so the abort does not end the test
  // program.
  EXPECT_DEATH(box.consume(), "value already consumed");
}

TEST(GenerationWorkerTest, RunsOnItsOwnThreadAndReturnsTheResult) {
  GenerationWorker worker;
  const auto caller = std::this_thread::get_id();
  const auto ran = worker.run([] { return std::this_thread::get_id(); });
  EXPECT_NE(ran, caller);
  // A nested run must execute directly on the worker's thread; queued behind the body that waits
  // for it, it would never start.
  EXPECT_EQ(worker.run([&] { return worker.run([] { return std::this_thread::get_id(); }); }), ran);
  EXPECT_THROW(worker.run([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
}

}  // namespace
}  // namespace VantrelCommon
