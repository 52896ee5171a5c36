/*
 * Checks how generation settings become the objects that act on logits. GenerateParameters picks a
 * sampler from temperature and the filters and builds a penalty processor when one is needed;
 * GenerationComponents then chains factory-made processors after the penalties and runs parameter
 * validators. Concrete types are found with dynamic_cast, since the factories return base
 * pointers. The tests also pin that appending to components leaves the original untouched and that
 * each generation gets its own processors.
 */
#include "VantrelCommon/generate/GenerateParameters.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/generate/GenerationComponents.h"

namespace VantrelCommon {
namespace {

// The defaults themselves are checked with the model interface.
TEST(GenerateParametersTest, DefaultsGiveCategoricalSamplingWithoutPenalties) {
  const GenerateParameters p;
  EXPECT_NE(dynamic_cast<CategoricalSampler*>(p.sampler().get()), nullptr);
  // With no penalty set there is no processor at all, so callers have to test the result before
  // using it.
  EXPECT_FALSE(p.processor());
}

// Temperature zero, negative zero included, wins over every filter and gives argmax. Otherwise one
// active filter is enough for a TopPSampler, and with none active the choice is categorical.
// Values outside a filter's useful range count as off: topP at 0, 1 or 1.5, topK at 0 or -3, and
// minP at 0 or -1.
TEST(GenerateParametersTest, SamplerChoice) {
  struct Case {
    float temperature, topP;
    int topK;
    float minP;
    const char* sampler;
    bool hasTopP, hasTopK, hasMinP;
  };
  const Case cases[] = {
      {0.0f, 0.9f, 40, 0.1f, "argmax", false, false, false},
      {-0.0f, 1.0f, 0, 0.0f, "argmax", false, false, false},
      {0.7f, 1.0f, 0, 0.0f, "categorical", false, false, false},
      {0.7f, 1.0f, 50, 0.0f, "top-p", false, true, false},
      {0.7f, 0.95f, 0, 0.0f, "top-p", true, false, false},
      {0.7f, 0.0f, 0, 0.05f, "top-p", false, false, true},
      {0.7f, 0.0f, -3, 0.0f, "categorical", false, false, false},
      {0.7f, 1.5f, 0, -1.0f, "categorical", false, false, false},
  };
  for (const auto& c : cases) {
    const GenerateParameters p{
        .temperature = c.temperature, .topP = c.topP, .topK = c.topK, .minP = c.minP};
    const auto sampler = p.sampler();
    // The label names the failing row, since all rows share the same assertions.
    const std::string label = std::to_string(c.temperature) + " " + std::to_string(c.topP) + " " +
                              std::to_string(c.topK) + " " + std::to_string(c.minP);
    if (std::string(c.sampler) == "argmax") {
      EXPECT_NE(dynamic_cast<ArgMaxSampler*>(sampler.get()), nullptr) << label;
    } else if (std::string(c.sampler) == "categorical") {
      EXPECT_NE(dynamic_cast<CategoricalSampler*>(sampler.get()), nullptr) << label;
    } else {
      const auto* topP = dynamic_cast<TopPSampler*>(sampler.get());
      // ASSERT ends the test here because the lines below dereference the pointer.
      ASSERT_NE(topP, nullptr) << label;
      // One sampler type serves all three filters, and a filter that is off is an empty optional
      // rather than a neutral number.
      EXPECT_EQ(topP->topP.has_value(), c.hasTopP) << label;
      EXPECT_EQ(topP->topK.has_value(), c.hasTopK) << label;
      EXPECT_EQ(topP->minP.has_value(), c.hasMinP) << label;
      EXPECT_EQ(topP->temp, c.temperature);
    }
  }
  // Each call builds a new sampler with a random state of its own.
  const GenerateParameters seeded{.seed = 9};
  const auto a = seeded.sampler(), b = seeded.sampler();
  EXPECT_NE(static_cast<CategoricalSampler&>(*a).randomState,
            static_cast<CategoricalSampler&>(*b).randomState);
}

TEST(GenerateParametersTest, PenaltiesNeedAValueAndAContext) {
  // A context of zero tokens leaves the penalty nothing to look at, so no processor is built even
  // though a penalty is set.
  EXPECT_FALSE(
      (GenerateParameters{.repetitionPenalty = 1.1f, .repetitionContextSize = 0}.processor()));
  EXPECT_FALSE((GenerateParameters{.repetitionPenalty = 0.0f}.processor()));
  // A repetition penalty of 1 is a neutral factor but still counts as set, unlike 0 above. The
  // capacity of 20 is the default context size.
  const auto one = GenerateParameters{.repetitionPenalty = 1.0f}.processor();
  ASSERT_TRUE(one && one->repetitionContext);
  EXPECT_EQ(one->repetitionContext->ring.capacity, 20);
  // A negative frequency penalty is valid and keeps its sign. Only the context for the penalty
  // that was set is created.
  const auto frequency = GenerateParameters{.frequencyPenalty = -0.5f}.processor();
  ASSERT_TRUE(frequency);
  EXPECT_FALSE(frequency->repetitionContext || frequency->presenceContext);
  ASSERT_TRUE(frequency->frequencyContext);
  EXPECT_EQ(frequency->frequencyContext->frequencyPenalty, -0.5f);
  // Each penalty is judged by itself: the context size of -1 drops the frequency penalty, while
  // the other two keep their own ring sizes, 8 and 4.
  const auto all = GenerateParameters{.repetitionPenalty = 1.2f,
                                      .repetitionContextSize = 8,
                                      .presencePenalty = 0.3f,
                                      .presenceContextSize = 4,
                                      .frequencyPenalty = 0.1f,
                                      .frequencyContextSize = -1}
                       .processor();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->repetitionContext->ring.capacity, 8);
  EXPECT_EQ(all->presenceContext->ring.capacity, 4);
  EXPECT_FALSE(all->frequencyContext);
}

TEST(GenerateParametersTest, LegacyFormTakesTheStepSize) {
  // Sets fields of both sorts: those the legacy form carries over, such as maxTokens, kvBits,
  // temperature and seed, and those it resets, namely kvCache, toolCallPolicy and the prefill
  // progress callback.
  GenerateParameters settings{.maxTokens = 12,
                              .kvCache = KVCacheConfiguration{},
                              .kvBits = 4,
                              .temperature = 0.2f,
                              .seed = 3,
                              .toolCallPolicy = {.validation = ToolCallValidationPolicy::strict}};
  settings.prefill.progress = [](int, int) {};
  const auto p = GenerateParameters::fromLegacy(settings, 256);
  // The step size comes from the second argument; the other prefill settings do not follow the
  // input, so the progress callback set above is gone.
  EXPECT_EQ(p.prefill.stepSize, 256);
  EXPECT_EQ(p.prefill.chunking, PrefillParameters::Chunking::balanced);
  EXPECT_FALSE(p.prefill.progress);
  EXPECT_FALSE(p.kvCache);
  EXPECT_EQ(p.toolCallPolicy, ToolCallPolicy{});
  EXPECT_EQ(p.maxTokens, 12);
  EXPECT_EQ(p.kvBits, 4);
  EXPECT_EQ(p.temperature, 0.2f);
  EXPECT_EQ(p.seed, 3u);
}

// A processor that only counts, tagged so the chain's order shows.
struct Tagged final : ValueLogitProcessor<Tagged> {
  explicit Tagged(int tag) : tag(tag) {}
  void prompt(const mlx::core::array&) override {}
  mlx::core::array process(const mlx::core::array& logits) override { return logits; }
  void didSample(const mlx::core::array&) override {}
  int tag;
};

// The cast is to a reference, so a processor of another type, such as an unexpected chain, throws
// std::bad_cast and fails the test.
int tagOf(const LogitProcessor& p) {
  return dynamic_cast<const Tagged&>(p).tag;
}

TEST(GenerationComponentsTest, FactoriesChainAfterThePenalties) {
  const GenerationComponents empty;
  // Neither penalties nor a factory means a null pointer, not a processor that does nothing.
  EXPECT_EQ(empty.logitProcessor(GenerateParameters{}), nullptr);
  EXPECT_NE(dynamic_cast<PenaltyProcessor*>(
                empty.logitProcessor(GenerateParameters{.presencePenalty = 1.0f}).get()),
            nullptr);

  int calls = 0;
  // The factory runs when logitProcessor() is called, not when it is appended; the captured
  // counter is used further down to show this.
  const auto one = empty.appendingLogitProcessor([&] {
    ++calls;
    return std::make_unique<Tagged>(1);
  });
  // Alone, the factory's processor is not wrapped.
  EXPECT_EQ(tagOf(*one.logitProcessor(GenerateParameters{})), 1);

  const auto two = one.appendingLogitProcessor([] { return std::make_unique<Tagged>(2); });
  // Appending returns a new value, so empty still has no factory after two appends that began with
  // it.
  EXPECT_FALSE(empty.logitProcessorFactory);
  const auto processor = two.logitProcessor(GenerateParameters{.repetitionPenalty = 1.1f});
  // The chain nests: the outer pair is the penalty processor and the combined factory's result,
  // and that result is itself a pair holding tags 1 and 2 in the order they were appended.
  const auto& outer = dynamic_cast<const ChainedLogitProcessor&>(*processor);
  ASSERT_EQ(outer.processors.size(), 2u);
  EXPECT_NE(dynamic_cast<const PenaltyProcessor*>(outer.processors[0].get()), nullptr);
  const auto& inner = dynamic_cast<const ChainedLogitProcessor&>(*outer.processors[1]);
  ASSERT_EQ(inner.processors.size(), 2u);
  EXPECT_EQ(tagOf(*inner.processors[0]), 1);
  EXPECT_EQ(tagOf(*inner.processors[1]), 2);
  // Each generation gets fresh processors.
  calls = 0;
  // The counter was reset because earlier calls had already run the factory. Two requests now run
  // it twice, so no processor state is shared between generations.
  auto first = two.logitProcessor(GenerateParameters{});
  auto second = two.logitProcessor(GenerateParameters{});
  EXPECT_EQ(calls, 2);
  EXPECT_NE(first.get(), second.get());
}

TEST(GenerationComponentsTest, ValidatorsRunInOrderAndStopAtTheFirstError) {
  std::vector<int> ran;
  // Components without validators accept any parameters, so this call must simply return.
  GenerationComponents{}.validate(GenerateParameters{});
  const auto components =
      GenerationComponents{}
          .appendingParameterValidator([&](const GenerateParameters& p) {
            // The run is recorded before the check, so a validator that throws still shows up in
            // the list.
            ran.push_back(1);
            if (p.temperature > 1) throw std::invalid_argument("too hot");
          })
          .appendingParameterValidator([&](const GenerateParameters&) { ran.push_back(2); });
  components.validate(GenerateParameters{});
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ran.clear();
  // Temperature 2 is above the limit of 1, so the first validator throws. Its exception reaches
  // the caller with its type intact, and the second validator never runs, which leaves only 1 in
  // the list.
  EXPECT_THROW(components.validate(GenerateParameters{.temperature = 2}), std::invalid_argument);
  EXPECT_EQ(ran, std::vector<int>{1});
}

}  // namespace
}  // namespace VantrelCommon
