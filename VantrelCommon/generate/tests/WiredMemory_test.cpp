/*
 * Covers wired-memory limits from the arithmetic up to a real prefill. Policies turn a baseline
 * and the active ticket sizes into a limit and an admission decision; tickets register with a
 * manager, which applies the largest limit among its policies and restores the earlier one when
 * the last ticket ends. Most manager tests inject a recording setter, so the framework's own limit
 * stays untouched, while one goes through the shared manager. The utilities are run on a tiny
 * model to measure weights, caches and workspace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <stop_token>
#include <thread>
#include <unordered_set>
#include <vector>

#include "VantrelCommon/generate/memory/SpeculativeDecodingMemoryPolicy.h"
#include "VantrelCommon/generate/memory/WiredMemoryManager.h"
#include "VantrelCommon/generate/memory/WiredMemoryPolicy.h"
#include "VantrelCommon/generate/memory/WiredMemoryUtils.h"
#include "VantrelCommon/load/ModelContext.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/load/UserInputError.h"
#include "VantrelCommon/load/UserInputProcessors.h"
#include "runtime/Cancellation.h"
#include "support/PieceTokenizer.h"
#include "support/TinyLlama.h"

namespace VantrelCommon {
namespace {

using ::testing::ElementsAre;
using Sizes = std::vector<std::int64_t>;

TEST(WiredMemoryPolicyTest, LimitsAndAdmission) {
  // One row gives a policy, the bytes already wired, the active ticket sizes, the limit these
  // should produce, and further sizes with the expected admission.
  struct Case {
    const char* name;
    std::shared_ptr<WiredMemoryPolicy> policy;
    std::int64_t baseline;
    Sizes active;
    std::int64_t limit;
    std::vector<std::pair<std::int64_t, bool>> admits;  // new size, admitted
  };
  const auto id = uuid::UUID::random();
  // Caps are inclusive: in the first row 30 + 20 + 40 = 90, so 10 more reaches 100 and is
  // admitted, while 11 is not. A negative cap acts as 0, which refuses even a size of 0 once 1
  // byte is active. A budget adds its base to the sum, 30 + 10 + 20 + 30 = 90, and a negative base
  // counts as 0.
  const Case cases[] = {
      {"sum capped",
       std::make_shared<WiredSumPolicy>(100),
       30,
       {20, 40},
       90,
       {{10, true}, {11, false}, {-50, true}}},
      {"sum negative cap",
       std::make_shared<WiredSumPolicy>(-5),
       0,
       {1},
       0,
       {{1, false}, {0, false}}},
      {"sum negative cap, nothing wired",
       std::make_shared<WiredSumPolicy>(-5),
       0,
       {},
       0,
       {{0, true}}},
      // This device reports no recommended working set: the plain sum, everything admitted.
      {"sum uncapped",
       std::make_shared<WiredSumPolicy>(),
       7,
       {1ll << 40, 5},
       7 + (1ll << 40) + 5,
       {{1ll << 50, true}}},
      {"max", std::make_shared<WiredMaxPolicy>(), 50, {20, 70}, 70, {{1ll << 60, true}}},
      {"max without tickets", std::make_shared<WiredMaxPolicy>(), 50, {}, 50, {}},
      {"fixed", std::make_shared<WiredFixedPolicy>(64), 1000, {500}, 64, {{1ll << 60, true}}},
      {"budget",
       std::make_shared<WiredBudgetPolicy>(10, 100, id),
       30,
       {20, 30},
       90,
       {{10, true}, {11, false}}},
      {"budget below its base",
       std::make_shared<WiredBudgetPolicy>(-5, 40, id),
       30,
       {5},
       35,
       {{5, true}, {6, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.policy->limit(c.baseline, c.active), c.limit);
    for (const auto& [size, admitted] : c.admits) {
      EXPECT_EQ(c.policy->canAdmit(c.baseline, c.active, size), admitted) << size;
    }
  }
}

TEST(WiredMemoryPolicyTest, TheDeviceCapsUncappedSums) {
  // The uncapped rows of the table above depend on this value: with a recommended size they would
  // be capped.
  EXPECT_EQ(recommendedWiredBytes(), 0);
  EXPECT_EQ(cappedSumLimit(std::nullopt, 500, 0), 500);
  // Without an explicit cap the device figure takes its place, and the smaller of sum and cap
  // wins. A figure of 0 or below means no cap.
  EXPECT_EQ(cappedSumLimit(std::nullopt, 500, 300), 300);
  EXPECT_EQ(cappedSumLimit(std::nullopt, 200, 300), 200);
  // An explicit cap replaces the device figure instead of combining with it: the result is 500,
  // not 300.
  EXPECT_EQ(cappedSumLimit(1000, 500, 300), 500);
  EXPECT_TRUE(cappedSumAdmits(std::nullopt, 300, 300));
  EXPECT_FALSE(cappedSumAdmits(std::nullopt, 301, 300));
  EXPECT_TRUE(cappedSumAdmits(std::nullopt, 1ll << 60, -1));
  EXPECT_TRUE(cappedSumAdmits(1000, 1000, 300));
}

TEST(WiredMemoryPolicyTest, Identities) {
  EXPECT_EQ(WiredSumPolicy(100), WiredSumPolicy(100));
  EXPECT_NE(WiredSumPolicy(100), WiredSumPolicy());
  EXPECT_NE(WiredSumPolicy(100).identity(), WiredSumPolicy().identity());
  EXPECT_EQ(WiredMaxPolicy().identity(), WiredMaxPolicy().identity());
  EXPECT_EQ(WiredFixedPolicy(64).bytes(), 64);
  EXPECT_NE(WiredFixedPolicy(64).identity(), WiredFixedPolicy(65).identity());

  const auto id = uuid::UUID::random();
  // Budgets are compared by id alone, so a and b are equal despite different numbers, and other,
  // built without an id, matches neither.
  const WiredBudgetPolicy a(10, 100, id), b(20, 5, id), other(10, 100);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.identity(), b.identity());
  EXPECT_NE(a, other);
  EXPECT_EQ(WiredBudgetPolicy(-5).baseBytes(), 0);
  // Equal budgets must also hash alike, or the set would hold three entries.
  std::unordered_set<WiredBudgetPolicy> budgets{a, b, other};
  EXPECT_EQ(budgets.size(), 2u);
  std::unordered_set<WiredSumPolicy> sums{WiredSumPolicy(1), WiredSumPolicy(1), WiredSumPolicy()};
  EXPECT_EQ(sums.size(), 2u);
}

// Takes the place of the framework's limit call. Like that call it returns the previous limit,
// which the manager needs in order to restore it; 7 is the value to be found again at the end. The
// setter captures this, so the object must outlive the manager and is declared before it.
struct RecordingLimits {
  std::vector<std::size_t> applied;
  std::size_t current = 7;
  WiredMemoryManager::LimitSetter setter() {
    return [this](std::size_t limit) {
      applied.push_back(limit);
      return std::exchange(current, limit);
    };
  }
};

TEST(WiredMemoryManagerTest, TicketsSetTheLimitAndRestoreTheEarlierOne) {
  RecordingLimits limits;
  // The baseline of 10 is added to each sum: 10 + 100 = 110, then 160 with the second ticket.
  WiredMemoryManager manager(limits.setter(), 10);
  auto sum = std::make_shared<WiredSumPolicy>();
  auto fixed = std::make_shared<WiredFixedPolicy>(500);
  {
    WiredMemoryTicket first(100, sum, manager), second(50, sum, manager), third(1, fixed, manager);
    EXPECT_EQ(first.start(), 110);
    EXPECT_EQ(second.start(), 160);
    // The largest limit of the two policies.
    EXPECT_EQ(third.start(), 500);
    EXPECT_EQ(manager.activeTicketCount(), 3);
    // end() returns the limit left by the remaining tickets: 10 + 100 + 50 without the fixed
    // policy, then 10 + 50.
    EXPECT_EQ(third.end(), 160);
    EXPECT_EQ(first.end(), 60);
    EXPECT_EQ(manager.currentLimit(), 60);
    // second ends with the scope.
  }
  EXPECT_EQ(manager.activeTicketCount(), 0);
  EXPECT_FALSE(manager.currentLimit());
  // Each change appears once and in order; the closing 7 is the restored earlier limit.
  EXPECT_THAT(limits.applied, ElementsAre(110, 160, 500, 160, 60, 7));
  EXPECT_EQ(limits.current, 7u);

  WiredMemoryTicket scoped(5, sum, manager);
  EXPECT_EQ(scoped.withWiredLimit({}, [&] { return manager.currentLimit(); }), 15);
  EXPECT_FALSE(scoped.isActive());
  // The ticket must be released when the body throws as well, and the exception must reach the
  // caller. The same ticket can be started again after it has ended.
  EXPECT_THROW(scoped.withWiredLimit({}, [] { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_FALSE(scoped.isActive());
}

TEST(WiredMemoryManagerTest, AdmissionWaitsForRoomOrCancellation) {
  RecordingLimits limits;
  WiredMemoryManager manager(limits.setter());
  auto capped = std::make_shared<WiredSumPolicy>(100);
  WiredMemoryTicket holder(80, capped, manager);
  holder.start();

  // Another identity does not count against the cap.
  WiredMemoryTicket elsewhere(80, std::make_shared<WiredSumPolicy>(200), manager);
  // Limits of different policies are combined by maximum, so two tickets of 80 give 80 and not
  // 160.
  EXPECT_EQ(elsewhere.start(), 80);
  elsewhere.end();

  // 80 + 30 exceeds the cap of 100, so start() blocks until holder ends.
  WiredMemoryTicket waiting(30, capped, manager);
  std::atomic<bool> admitted = false;
  std::thread worker([&] {
    waiting.start();
    admitted = true;
  });
  // The pause gives the worker time to be wrongly admitted. A slow worker cannot make the check
  // fail, since the flag is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(admitted);
  // This has to come before join(): the worker is waiting for this room, and joining first would
  // hang.
  holder.end();
  worker.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(manager.currentLimit(), 30);
  waiting.end();

  // Occupies the room again so that the next ticket has to wait.
  holder.start();
  WiredMemoryTicket cancelled(30, capped, manager);
  std::stop_source stop;
  // start() blocks this thread, so the stop request has to come from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_THROW(cancelled.start(stop.get_token()), runtime::CancellationError);
  canceller.join();
  EXPECT_FALSE(cancelled.isActive());
  // The remaining ticket is holder; the cancelled wait leaves no entry behind.
  EXPECT_EQ(manager.activeTicketCount(), 1);
}

TEST(WiredMemoryManagerTest, TheSharedManagerAppliesTheFrameworkLimit) {
  // With no manager argument the ticket registers with the shared manager.
  WiredMemoryTicket ticket(1 << 20, std::make_shared<WiredSumPolicy>());
  EXPECT_EQ(ticket.start(), 1 << 20);
  ticket.end();
  EXPECT_FALSE(WiredMemoryManager::shared().currentLimit());
}

TEST(WiredMemoryUtilsTest, TuningTokens) {
  // Single bytes keep ids 0 to 255 and the pieces follow, so "ab" is 256 and "<eos>" is 257.
  test_support::PieceTokenizer tokenizer({"ab", "<eos>"}, "<eos>");
  // "ab c" is three tokens; then "ab cab c" five ...
  EXPECT_EQ(WiredMemoryUtils::tuningTokens(tokenizer, 6, "ab c"),
            (std::vector<std::int64_t>{256, ' ', 'c', 256, ' ', 'c'}));
  EXPECT_TRUE(WiredMemoryUtils::tuningTokens(tokenizer, 0, "ab").empty());
  // An empty seed: filler tokens, the end-of-sequence id first choice.
  EXPECT_EQ(WiredMemoryUtils::tuningTokens(tokenizer, 3, ""), (std::vector<std::int64_t>(3, 257)));
  test_support::PieceTokenizer bare({});
  // Without an end-of-sequence token the filler falls back to id 0.
  EXPECT_EQ(WiredMemoryUtils::tuningTokens(bare, 2, ""), (std::vector<std::int64_t>(2, 0)));
}

TEST(WiredMemoryUtilsTest, MeasuresAPrefill) {
  auto model = std::make_shared<test_support::TinyLlama>(test_support::TinyLlama::Options{});
  const mx::array prompt = mx::remainder(mx::arange(40, mx::int32), mx::array(64));
  GenerateParameters parameters;
  // A step of 16 is smaller than the 40-token prompt, so the prefill runs in several chunks.
  parameters.prefill.stepSize = 16;
  const WiredMemoryMeasurement m =
      WiredMemoryUtils::measure(*model, LMInput(prompt), parameters, true);
  EXPECT_EQ(m.weightBytes, SpeculativeDecodingMemoryPolicy::modelWeightBytes(*model));
  // Two layers of keys and values: 40 positions, 2 heads of 8, float32 (the growing cache may
  // hold a larger buffer).
  EXPECT_GE(m.kvBytes, 2 * 2 * 40 * 2 * 8 * 4);
  EXPECT_EQ(m.tokenCount, 40);
  EXPECT_EQ(m.prefillStepSize, 16);
  EXPECT_GE(m.peakActiveBytes, m.kvBytes);
  EXPECT_GE(m.workspaceBytes, 0);
  EXPECT_EQ(m.totalBytes(), m.weightBytes + m.kvBytes + m.workspaceBytes);

  parameters.prefill.stepSize.reset();
  // Typed and older cache settings conflict here just as they do for the iterator, and measuring
  // reports it with the same error type.
  parameters.kvCache = KVCacheConfiguration{};
  parameters.kvBits = 4;
  EXPECT_THROW(WiredMemoryUtils::measure(*model, LMInput(prompt), parameters, false),
               KVCacheConfigurationError);

  const WiredMemoryMeasurement small{.weightBytes = 10, .kvBytes = 5, .workspaceBytes = 3};
  EXPECT_EQ(small.totalBytes(), 18);
  // A negative part counts as 0, giving 0 + 5 + 0 = 5 where a plain sum would give 1.
  EXPECT_EQ((WiredMemoryMeasurement{.weightBytes = -4, .kvBytes = 5}).totalBytes(), 5);
}

TEST(WiredMemoryUtilsTest, TheContextForms) {
  auto model = std::make_shared<test_support::TinyLlama>(test_support::TinyLlama::Options{});
  auto tokenizer = std::make_shared<test_support::PieceTokenizer>(std::vector<std::string>{"ab"});
  const ModelContext context(ModelConfiguration::fromDirectory("/models/org/tiny"), model,
                             std::make_shared<StandInUserInputProcessor>(), tokenizer);
  const GenerateParameters parameters;
  const WiredMemoryMeasurement byCount =
      WiredMemoryUtils::tune(context, 20, parameters, "ab c", false);
  EXPECT_EQ(byCount.tokenCount, 20);
  const WiredMemoryMeasurement byInput =
      WiredMemoryUtils::tune(LMInput(mx::array(std::vector<int>(20, 3).data(), {20}, mx::int32)),
                             context, parameters, false);
  EXPECT_EQ(byInput.tokenCount, 20);
  // Cache size depends on the number of positions and not on the token ids, so two different
  // 20-token prompts must agree.
  EXPECT_EQ(byInput.kvBytes, byCount.kvBytes);
  // No step size was set, so this is the default.
  EXPECT_EQ(byInput.prefillStepSize, 512);
  // The input processor's error passes through.
  EXPECT_THROW(WiredMemoryUtils::tune(UserInput("hello"), context, parameters, false),
               UserInputError);
}

}  // namespace
}  // namespace VantrelCommon
