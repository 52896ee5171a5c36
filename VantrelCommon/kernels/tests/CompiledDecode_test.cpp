#include "VantrelCommon/kernels/CompiledDecode.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nn/Linear.h"
#include "nn/QuantizedLinear.h"

namespace VantrelCommon {
namespace {

using Segment = CompiledDecodeSegment;

TEST(CompiledDecodeSegment, Schedules) {
  const bool L = true, A = false;
  struct Row {
    std::vector<bool> layers;
    std::vector<Segment> segments;
  };
  const std::vector<Row> rows{
      {{L, L, L, A, L, L, L, A},
       {{std::nullopt, {0, 1, 2}, 3}, {3, {4, 5, 6}, 7}, {7, {}, std::nullopt}}},
      {{L, L, L}, {{std::nullopt, {0, 1, 2}, std::nullopt}}},
      {{L, A, A, L}, {{std::nullopt, {0}, 1}, {1, {}, 2}, {2, {3}, std::nullopt}}},
      {{}, {{std::nullopt, {}, std::nullopt}}},
  };
  for (const auto& row : rows) EXPECT_EQ(Segment::schedule(row.layers), row.segments);
}

TEST(CompiledDecodeSegment, DerivedOffsets) {
  const Segment opening{std::nullopt, {0, 1, 2}, 3};
  EXPECT_EQ(opening.layerIndices(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(opening.stateInputOffset(), 1);
  EXPECT_EQ(opening.attentionOutputOffset(), 7);
  const Segment middle{3, {4, 5}, 6};
  EXPECT_EQ(middle.layerIndices(), (std::vector<int>{3, 4, 5, 6}));
  EXPECT_EQ(middle.stateInputOffset(), 3);
  EXPECT_EQ(middle.attentionOutputOffset(), 5);
}

// A layer whose decode step is one compiled trace over its projection.
class TracedLayer : public CompiledTraceOwner {
 public:
  TracedLayer()
      : proj(std::make_shared<nn::Linear>(64, 64, true)),
        step([](TracedLayer& self) { return std::vector<std::shared_ptr<nn::Module>>{self.proj}; },
             [](TracedLayer& self, const std::vector<mx::array>& in) {
               return std::vector<mx::array>{self.plain(in[0])};
             }),
        segments(
            2,
            [](TracedLayer& self, int) {
              return std::vector<std::shared_ptr<nn::Module>>{self.proj};
            },
            [](TracedLayer& self, const std::vector<mx::array>& in, int segment) {
              return std::vector<mx::array>{self.plain(in[0]) * float(segment + 1)};
            }) {
    registerModule("proj", proj);
    registerCompiledTrace(step);
    registerCompiledTrace(segments);
  }
  mx::array plain(const mx::array& x) { return mx::tanh((*proj)(x)) * 2.0f + x; }
  // As a model's forward runs: holding the modules, the plain path or the step inside.
  mx::array forward(const mx::array& x) {
    const TracedModuleReading reading;
    return plain(x);
  }
  mx::array forwardThroughStep(const mx::array& x) {
    const TracedModuleReading reading;
    return step(*this, x) + (*proj)(x);
  }

  std::shared_ptr<nn::Linear> proj;
  CompiledTrace<TracedLayer> step;
  CompiledDecodeSegmentCache<TracedLayer> segments;
};

class Stack : public nn::Module {
 public:
  Stack() : layers{std::make_shared<TracedLayer>(), std::make_shared<TracedLayer>()} {
    registerModules("layers", layers);
  }
  std::vector<std::shared_ptr<TracedLayer>> layers;
};

bool same(const mx::array& a, const mx::array& b) {
  return mx::allclose(a, b, 1e-5, 1e-5).item<bool>();
}

TEST(CompiledTrace, MatchesPlainAndSeesChangedParameters) {
  mx::random::seed(41);
  TracedLayer layer;
  auto x = mx::random::normal({1, 64});
  EXPECT_FALSE(layer.step.isCompiled());
  EXPECT_TRUE(same(layer.step(layer, x), layer.plain(x)));
  EXPECT_TRUE(layer.step.isCompiled());

  // A parameter replaced behind the trace's back is an input, not a baked constant.
  layer.proj->weight = mx::random::normal({64, 64}) * 0.1f;
  EXPECT_TRUE(same(layer.step(layer, x), layer.plain(x)));
  EXPECT_TRUE(layer.step.isCompiled());

  // An update through the module invalidates, and the next call compiles again.
  nn::ModuleParameters update;
  update["proj"] =
      nn::ModuleParameters::Item(nn::ModuleParameters::unflattened({{"bias", mx::ones({64})}}));
  layer.update(update);
  EXPECT_FALSE(layer.step.isCompiled());
  EXPECT_TRUE(same(layer.step(layer, x), layer.plain(x)));
  EXPECT_TRUE(layer.step.isCompiled());
  layer.step.invalidate();
  EXPECT_FALSE(layer.step.isCompiled());
}

TEST(CompiledTrace, ModuleReplacementInvalidates) {
  mx::random::seed(42);
  TracedLayer layer;
  auto x = mx::random::normal({2, 64});
  layer.step(layer, x);
  ASSERT_TRUE(layer.step.isCompiled());
  auto quantized = nn::QuantizedLinear::from(*layer.proj, 64, 4);
  layer.updateModule("proj", nn::ModuleChildren::Item(std::shared_ptr<nn::Module>(quantized)));
  EXPECT_FALSE(layer.step.isCompiled());
  EXPECT_TRUE(same(layer.step(layer, x), layer.plain(x)));
}

// A trace owner whose trace reads a module two levels down.
class Wrapper : public nn::Module {
 public:
  Wrapper() : proj(std::make_shared<nn::Linear>(64, 64, true)) { registerModule("proj", proj); }
  std::shared_ptr<nn::Linear> proj;
};

class DeepOwner : public CompiledTraceOwner {
 public:
  DeepOwner()
      : inner(std::make_shared<Wrapper>()),
        step([](DeepOwner& self) { return std::vector<std::shared_ptr<nn::Module>>{self.inner}; },
             [](DeepOwner& self, const std::vector<mx::array>& in) {
               return std::vector<mx::array>{(*self.inner->proj)(in[0])};
             }) {
    registerModule("inner", inner);
    registerCompiledTrace(step);
  }
  std::shared_ptr<Wrapper> inner;
  CompiledTrace<DeepOwner> step;
};

TEST(CompiledTrace, ReplacementBelowADirectChildInvalidates) {
  mx::random::seed(44);
  DeepOwner owner;
  auto x = mx::random::normal({1, 64});
  owner.step(owner, x);
  ASSERT_TRUE(owner.step.isCompiled());
  auto replacement = std::make_shared<nn::Linear>(64, 64, true);
  owner.update(
      nn::ModuleChildren::unflattened({{"inner.proj", std::shared_ptr<nn::Module>(replacement)}}));
  EXPECT_EQ(owner.inner->proj, replacement);
  EXPECT_FALSE(owner.step.isCompiled());
  EXPECT_TRUE(same(owner.step(owner, x), (*replacement)(x)));
}

TEST(CompiledDecodeSegmentCache, SegmentsCompileIndependentlyAndResetFromTheRoot) {
  mx::random::seed(43);
  Stack stack;
  auto& layer = *stack.layers[0];
  auto x = mx::random::normal({1, 64});
  EXPECT_EQ(layer.segments.compiledCount(), 0);
  EXPECT_TRUE(same(layer.segments(layer, 1, {x})[0], layer.plain(x) * 2.0f));
  EXPECT_EQ(layer.segments.compiledCount(), 1);
  layer.step(layer, x);
  stack.layers[1]->step(*stack.layers[1], x);
  invalidateCompiledTraces(stack);
  EXPECT_EQ(layer.segments.compiledCount(), 0);
  EXPECT_FALSE(layer.step.isCompiled());
  EXPECT_FALSE(stack.layers[1]->step.isCompiled());
}

// Forwards on several threads at once, each of which traces the step anew (the framework keeps
// its traces per thread) while the others read the same module, plain or from inside a forward
// that already holds it: every thread gets the results of one thread alone.
TEST(CompiledTrace, TracesOnOtherThreadsAreNeverSeenByAForward) {
  mx::random::seed(45);
  TracedLayer layer;
  const auto x = mx::random::normal({1, 64});
  mx::eval(x, layer.proj->weight, *layer.proj->bias);
  const auto plain = layer.plain(x);
  const auto through = layer.plain(x) + (*layer.proj)(x);
  mx::eval(plain, through);
  constexpr int kThreads = 4;
  std::vector<std::string> failures;
  std::mutex mutex;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          for (int i = 0; i < 3; ++i) {
            const auto a = (t + i) % 2 ? layer.forward(x) : layer.step(layer, x);
            const auto b = layer.forwardThroughStep(x);
            mx::eval(a, b);
            if (!same(a, plain) || !same(b, through)) {
              std::lock_guard guard(mutex);
              failures.push_back("thread " + std::to_string(t) + ": other results");
            }
          }
        } catch (const std::exception& error) {
          std::lock_guard guard(mutex);
          failures.push_back("thread " + std::to_string(t) + ": " + error.what());
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// Sets the hook for the scope; cleared on the way out, whatever happens.
struct ReadingGivenUpHook {
  explicit ReadingGivenUpHook(std::function<void()> hook) {
    detail::setReadingGivenUpHookForTesting(std::move(hook));
  }
  ~ReadingGivenUpHook() { detail::setReadingGivenUpHookForTesting(nullptr); }
};

// A forward that begins a trace gives up its shared hold before it holds the modules alone, so
// an update may come in between (here from another thread in that very moment): the arrays the
// call gathered are then not the modules' any more, one fewer, others or more of them. The call
// traces again and computes on the modules as they became.
TEST(CompiledTrace, ModulesChangedBeforeATraceHoldsThemAreTheOnesItComputesWith) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<nn::Linear>(const nn::Linear&)> replacement;
  };
  const Case cases[] = {
      {"bias dropped", [](const nn::Linear& l) { return std::make_shared<nn::Linear>(l.weight); }},
      {"weight replaced",
       [](const nn::Linear& l) { return std::make_shared<nn::Linear>(l.weight * 0.5f, l.bias); }},
      {"quantized", [](const nn::Linear& l) { return nn::QuantizedLinear::from(l, 64, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mx::random::seed(46);
    TracedLayer layer;
    const auto x = mx::random::normal({1, 64});
    std::shared_ptr<nn::Module> replacement = c.replacement(*layer.proj);
    std::vector<mx::array> arrays;
    for (const auto& [_, a] : replacement->parameters().flattened()) arrays.push_back(a);
    mx::eval(arrays);
    int gaps = 0;
    const ReadingGivenUpHook hook([&] {
      if (gaps++ > 0) return;
      std::thread([&] {
        layer.updateModule("proj", nn::ModuleChildren::Item(replacement));
      }).join();
    });
    const auto first = layer.step(layer, x);
    ASSERT_EQ(layer.proj, replacement);
    EXPECT_TRUE(same(first, layer.plain(x)));
    // The call traced a second time, on the modules as they became.
    EXPECT_EQ(gaps, 2);
    EXPECT_TRUE(layer.step.isCompiled());
    EXPECT_TRUE(same(layer.step(layer, x), layer.plain(x)));
  }
}

TEST(CompileOverloads, FixedArityAndListForms) {
  auto product = compile(true, [](const mx::array& a, const mx::array& b) { return a * b; });
  auto pair = compile(false, [](const mx::array& a) { return std::make_tuple(a + 1.0f, a * a); });
  auto list = compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                        return std::vector<mx::array>{in[0] - in[1]};
                      }));
  auto a = mx::array({1.0f, 2.0f, 3.0f});
  auto b = mx::array({2.0f, 2.0f, 2.0f});
  EXPECT_TRUE(mx::array_equal(product(a, b), a * b).item<bool>());
  auto [plus, square] = pair(a);
  EXPECT_TRUE(mx::array_equal(plus, a + 1.0f).item<bool>());
  EXPECT_TRUE(mx::array_equal(square, a * a).item<bool>());
  EXPECT_TRUE(mx::array_equal(list({a, b})[0], a - b).item<bool>());
}

// A traced operation with two outputs, one of them unused: the framework keeps that graph in a
// cycle of sibling arrays, which a leak-checking build must not report at exit.
TEST(CompileOverloads, AnUnusedOutputOfATracedOperationIsNoLeak) {
  auto quotient = compile(false, [](const mx::array& a, const mx::array& b) {
    return mx::exp(mx::divmod(a * 2.0f, b)[0]);
  });
  const auto a = mx::array({5.0f, 7.0f});
  const auto b = mx::array({2.0f, 3.0f});
  EXPECT_TRUE(mx::allclose(quotient(a, b), mx::exp(mx::floor_divide(a * 2.0f, b))).item<bool>());
}

TEST(CompiledTraceDeathTest, OtherOwnerOrSegmentStops) {
  EXPECT_DEATH(
      {
        TracedLayer first;
        TracedLayer second;
        auto x = mx::zeros({1, 64});
        first.step(first, x);
        first.step(second, x);
      },
      "another owner");
  EXPECT_DEATH(
      {
        TracedLayer layer;
        layer.segments(layer, 2, {mx::zeros({1, 64})});
      },
      "outside the segment cache");
}

}  // namespace
}  // namespace VantrelCommon
