/*
 * Runs LoRA training, evaluation, saving and loading on a toy language model and checks what a
 * caller can observe. Most training runs go through one helper, which attaches adapters to a new
 * model, wraps the real loss in a step counter and turns progress reports into short strings, so a
 * schedule can be compared as a list. The other tests call the loss, the evaluation and the weight
 * files directly. Iteration numbers count from zero in the reports and from one in the texts shown
 * to users.
 */
#include "VantrelCommon/lora/LoRATrain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "VantrelCommon/lora/LoRAContainer.h"
#include "VantrelCommon/lora/LoRAData.h"
#include "nn/Losses.h"
#include "nn/Optimizers.h"
#include "support/ToyLoRAModel.h"
#include "test-support/ControlTokenizer.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
using loratest::ToyLoRAModel;
using namespace VantrelCommon::LoRATrain;

// These serve as validation data in the helper and, unless a test passes its own samples, as
// training data too. Their differing lengths matter to the evaluation test, which weighs by
// tokens.
const std::vector<std::string> kTexts = {"the cat sat", "a dog ran", "cats nap", "dogs dig"};

// What one training run showed from outside. The events stand in the order the callback received
// them.
struct Run {
  std::vector<std::string> events;  // "train 9", "validation 0", "save 99"
  int steps = 0;                    // loss calls in training mode
};

// Trains a toy model with adapters and records what the callback sees; it answers stop at the
// event named stopAt.
Run runTraining(Parameters parameters, const std::string& stopAt = "",
                const std::vector<std::string>& samples = kTexts) {
  ToyLoRAModel model;
  // Attaching changes the model in place, so the returned container can be dropped. The
  // configuration covers 3 layers, all blocks of the toy model, with rank 2 and scale 1.
  LoRAContainer::from(model, LoRAConfiguration(3, LoRAConfiguration::FineTuneType::lora,
                                               LoRAConfiguration::LoRAParameters(2, 1.0f)));
  test_support::ControlTokenizer tokenizer({});
  nn::SGD optimizer(0.01f);
  Run run;
  // Validation calls the same loss function, so the counter looks at the model's mode to leave
  // those calls out. The result is the real loss, which keeps the training itself unchanged.
  LossFunction counting = [&](nn::Module& m, const mx::array& i, const mx::array& t,
                              const mx::array& l) {
    if (m.training()) ++run.steps;
    return LoRATrain::loss(m, i, t, l);
  };
  // The model enters in evaluation mode. A counted step therefore proves that train switches
  // training mode on itself, and the check after the run proves that it does not leave it on.
  model.train(false);
  train(model, samples, kTexts, optimizer, counting, tokenizer, parameters, [&](const Progress& p) {
    // Progress is a variant of three report types that all carry an iteration, so one generic
    // visitor builds the text. What is neither a training nor a validation report is named a save.
    std::string event = std::visit(
        [](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          const std::string kind = std::is_same_v<R, TrainReport>        ? "train"
                                   : std::is_same_v<R, ValidationReport> ? "validation"
                                                                         : "save";
          return kind + " " + std::to_string(r.iteration);
        },
        p);
    run.events.push_back(event);
    // The event is recorded before the answer is given, so the event that stops a run is still the
    // last one in its list.
    return event == stopAt ? ProgressDisposition::stop : ProgressDisposition::more;
  });
  EXPECT_FALSE(model.training());
  return run;
}

// The first number is the total to reach, not the number of steps to add: 1000 with 100 completed
// leaves 900 to run. One validation batch keeps the many runs short.
Parameters withIterations(int iterations, int completed = 0) {
  Parameters p;
  p.iterations = iterations;
  p.completedIterations = completed;
  p.validationBatches = 1;
  return p;
}

TEST(LoRATrainTest, SchedulesFollowTheIterationNumbers) {
  // With 1000 of 1000 iterations completed there is nothing left to do, and not even the initial
  // validation is reported.
  EXPECT_TRUE(runTraining(withIterations(1000, 1000)).events.empty());

  // A single step ends before the first training report is due, which leaves the validation that
  // follows the first step as the sole event.
  auto one = runTraining(withIterations(1));
  EXPECT_EQ(one.events, (std::vector<std::string>{"validation 0"}));
  EXPECT_EQ(one.steps, 1);

  test_support::TempFolder folder;
  auto saving = withIterations(100);
  saving.adapterURL = folder.path() / "adapters.safetensors";
  auto hundred = runTraining(saving);
  // Ten training reports (9, 19 and so on to 99), validations at 0 and 99, and one save at 99. The
  // size is asserted, not just expected, because the indexing below would be out of range on a
  // shorter list.
  ASSERT_EQ(hundred.events.size(), 10u + 2u + 1u);
  EXPECT_EQ(hundred.events[0], "validation 0");
  EXPECT_EQ(hundred.events[1], "train 9");
  // Where several events fall on one iteration, their order is part of the contract: report, then
  // validation, then save.
  EXPECT_EQ(std::vector<std::string>(hundred.events.end() - 3, hundred.events.end()),
            (std::vector<std::string>{"train 99", "validation 99", "save 99"}));
  EXPECT_TRUE(std::filesystem::exists(*saving.adapterURL));
  EXPECT_EQ(hundred.steps, 100);

  // A resumed run continues the numbering: no validation after its first step.
  auto resumed = runTraining(withIterations(1000, 100), "validation 199");
  // The resumed run starts at iteration 100, so its tenth step is number 109. Stopping at 199
  // makes it 100 steps, from 100 to 199.
  EXPECT_EQ(resumed.events.front(), "train 109");
  EXPECT_EQ(resumed.events.back(), "validation 199");
  EXPECT_EQ(resumed.steps, 100);

  // Validation 0 comes after the first training step, so stopping there still leaves one counted
  // step.
  EXPECT_EQ(runTraining(withIterations(1000), "validation 0").steps, 1);
}

// Each case pairs a broken setting with the name its error message has to contain, so a user can
// tell which setting to change.
TEST(LoRATrainTest, SettingsOutsideTheirLimitsAreRefusedBeforeTheFirstStep) {
  std::vector<std::pair<std::string, Parameters>> cases;
  // A case starts from valid parameters and changes one field, so a refusal can come from that
  // field alone. The change is a generic parameter because every lambda has its own type.
  auto add = [&](const std::string& name, auto change) {
    Parameters p = withIterations(10);
    change(p);
    cases.emplace_back(name, p);
  };
  add("stepsPerReport", [](Parameters& p) { p.stepsPerReport = 0; });
  add("stepsPerEval", [](Parameters& p) { p.stepsPerEval = 0; });
  add("saveEvery", [](Parameters& p) { p.saveEvery = 0; });
  add("batchSize", [](Parameters& p) { p.batchSize = 0; });
  add("batchSize", [](Parameters& p) { p.batchSize = -3; });
  add("completedIterations", [](Parameters& p) { p.completedIterations = -1; });
  for (const auto& [name, parameters] : cases) {
    try {
      runTraining(parameters);
      // Reached when no error was thrown. FAIL returns from the test, so later cases are not tried
      // after this.
      FAIL() << name;
    } catch (const LoRATrainingError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(name));
    }
  }
  // An empty training set is refused with the same error type as a bad setting.
  EXPECT_THROW(runTraining(withIterations(10), "", {}), LoRATrainingError);
}

// Two halves share one model and optimizer: first a run whose batches hold nothing to predict,
// then one whose loss is NaN.
TEST(LoRATrainTest, BatchesWithoutTargetsUpdateNothingAndNonFiniteLossesStopBeforeSaving) {
  ToyLoRAModel model;
  auto container =
      LoRAContainer::from(model, LoRAConfiguration(3, LoRAConfiguration::FineTuneType::lora,
                                                   LoRAConfiguration::LoRAParameters(2, 1.0f)));
  test_support::ControlTokenizer tokenizer({});
  nn::Adam optimizer(0.01f);
  auto p = withIterations(20);
  // One-letter samples provide the batches without targets. Twenty steps over them must finish
  // normally and leave the adapters as they were.
  train(model, {"a", "b"}, {"c"}, optimizer, LoRATrain::loss, tokenizer, p,
        [](const Progress&) { return ProgressDisposition::more; });
  // The container's parameters stand for the state before training. The found flag is needed
  // because a name missing there would otherwise skip the comparison and pass unnoticed.
  for (const auto& [name, a] : model.trainableParameters().flattened()) {
    bool found = false;
    for (const auto& [n, before] : container.parameters.flattened()) {
      if (n == name) {
        found = true;
        EXPECT_TRUE(mx::array_equal(a, before).item<bool>()) << name;
      }
    }
    EXPECT_TRUE(found) << name;
  }

  test_support::TempFolder folder;
  p.adapterURL = folder.path() / "adapters.safetensors";
  // A save is due after the very first step, so a missing file at the end shows that the bad loss
  // stopped the run before saving and not that no save was scheduled.
  p.saveEvery = 1;
  // The count is the sum of the lengths and so not zero. That sets this batch apart from the
  // targetless ones above and leaves the NaN as the thing to react to.
  LossFunction nan = [](nn::Module&, const mx::array&, const mx::array&, const mx::array& l) {
    return std::make_pair(mx::array(NAN), mx::sum(l));
  };
  EXPECT_THROW(train(model, kTexts, kTexts, optimizer, nan, tokenizer, p,
                     [](const Progress&) { return ProgressDisposition::more; }),
               LoRATrainingError);
  EXPECT_FALSE(std::filesystem::exists(*p.adapterURL));
}

// A length counts the tokens of a row, and a row of n tokens has n - 1 targets. Lengths 3 and 3
// give 2 + 2 = 4 targets, lengths 3 and 2 give 2 + 1 = 3.
TEST(LoRATrainTest, LossCountsOnlyRealTargets) {
  ToyLoRAModel model;
  loratest::randomize(model, 3);
  const auto inputs = mx::array({1, 2, 3, 4}, {2, 2}, mx::int32);
  const auto targets = mx::array({2, 3, 4, 0}, {2, 2}, mx::int32);
  auto [full, fullCount] = LoRATrain::loss(model, inputs, targets, mx::array({3, 3}));
  auto [shorter, count] = LoRATrain::loss(model, inputs, targets, mx::array({3, 2}));
  EXPECT_EQ(fullCount.item<int>(), 4);
  EXPECT_EQ(count.item<int>(), 3);
  // The masked mean equals the mean of the three real targets' cross-entropies.
  auto logits = model(inputs, std::nullopt);
  auto ce = nn::crossEntropy(logits, targets);
  // Flattened index 3 is the second row's second column, the position its length of 2 cuts off.
  // Removing its cross-entropy from the sum leaves three terms, hence the division by 3.
  auto expected = (mx::sum(ce) - mx::take(mx::flatten(ce), mx::array(3))) / mx::array(3.0f);
  EXPECT_NEAR(shorter.item<float>(), expected.item<float>(), 1e-5f);
  // A row of a single token has no input columns at all. The loss must accept that shape and
  // report zero targets; the loss value itself is not checked.
  auto [none, zero] = LoRATrain::loss(model, mx::zeros({1, 0}, mx::int32),
                                      mx::zeros({1, 0}, mx::int32), mx::array({1}));
  (void)none;
  EXPECT_EQ(zero.item<int>(), 0);
}

// The expected value is the mean over all targets of the four texts. Losses of 2 over 10 tokens
// and 4 over 5 tokens would give 40 / 15, about 2.67, where a plain mean of the two gives 3.
TEST(LoRATrainTest, EvaluationWeighsByTokensAndRestoresTheMode) {
  ToyLoRAModel model;
  loratest::randomize(model, 4);
  test_support::ControlTokenizer tokenizer({});
  model.train(true);
  const float all = evaluate(model, kTexts, LoRATrain::loss, tokenizer, 3, 0);
  EXPECT_TRUE(model.training());
  float sum = 0;
  int tokens = 0;
  for (const auto& text : kTexts) {
    LoRABatchIterator batch({text}, 1, tokenizer, false);
    auto b = batch.next();
    auto [l, n] = LoRATrain::loss(model, b->inputs, b->targets, b->lengths);
    // The loss is already a mean over its targets, so it is multiplied by their count to get back
    // a sum that can be added across texts.
    sum += l.item<float>() * static_cast<float>(n.item<int>());
    tokens += n.item<int>();
  }
  EXPECT_NEAR(all, sum / static_cast<float>(tokens), 1e-4f);
  // With no data there are no tokens to divide by, and the result is NaN instead of an exception.
  EXPECT_TRUE(std::isnan(evaluate(model, {}, LoRATrain::loss, tokenizer, 3, 0)));
}

// A configuration of one layer adapts the last of the three blocks, which is why the names and
// members used here belong to layer 2.
TEST(LoRATrainTest, SavesReplaceTheFileWholeAndFailuresKeepTheLastGoodOne) {
  test_support::TempFolder folder;
  const auto file = folder.path() / "adapters.safetensors";
  ToyLoRAModel model;
  LoRAContainer::from(model, LoRAConfiguration(1, LoRAConfiguration::FineTuneType::lora,
                                               LoRAConfiguration::LoRAParameters(2, 1.0f)));
  saveLoRAWeights(model, file);
  const auto size = std::filesystem::file_size(file);
  // A directory where the partial file would go makes the write fail.
  std::filesystem::create_directory(folder.path() / "adapters.safetensors.partial.safetensors");
  // The first save left a good file. The failed second save must not touch it, which the unchanged
  // size stands for.
  EXPECT_ANY_THROW(saveLoRAWeights(model, file));
  EXPECT_EQ(std::filesystem::file_size(file), size);

  ToyLoRAModel other;
  LoRAContainer::from(other, LoRAConfiguration(1, LoRAConfiguration::FineTuneType::lora,
                                               LoRAConfiguration::LoRAParameters(2, 1.0f)));
  loadLoRAWeights(other, file);
  EXPECT_TRUE(mx::array_equal(other.layers[2]->attn->qProj->parameters().find("lora_a")->value(),
                              model.layers[2]->attn->qProj->parameters().find("lora_a")->value())
                  .item<bool>());
  ToyLoRAModel plain;
  // A model without adapters has no parameters of these names, so the weights are rejected, not
  // silently skipped.
  EXPECT_THROW(loadLoRAWeights(plain, file), nn::UpdateError);

  // An array of another shape than its parameter's is refused by name before any is set.
  std::unordered_map<std::string, mx::array> misfit;
  for (const auto& [name, a] : model.trainableParameters().flattened())
    misfit.emplace(name, mx::ones(a.shape()));
  // One entry gets a wrong shape while the others fit. With rank 2 and an up projection from 16 to
  // 32 features, lora_b has to be [2, 32].
  misfit.insert_or_assign("layers.2.mlp.up_proj.lora_b", mx::ones({2, 1}));
  const auto misfitFile = folder.path() / "misfit.safetensors";
  mx::save_safetensors(misfitFile.string(), misfit);
  const auto kept = other.parameters().flattened();
  try {
    loadLoRAWeights(other, misfitFile);
    ADD_FAILURE() << "no error";
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.payload(),
              "Adapter tensor layers.2.mlp.up_proj.lora_b of shape [2, 1] does not fit layer "
              "layers.2.mlp.up_proj, which takes [2, 32]");
  }
  for (const auto& [name, a] : other.parameters().flattened()) {
    const auto was = std::find_if(kept.begin(), kept.end(),
                                  [&](const auto& entry) { return entry.first == name; });
    ASSERT_NE(was, kept.end()) << name;
    // Comparing ids shows that the very same array is still in place, so even a new array with
    // equal values would be noticed. The kept list holds the old arrays alive, so an id cannot be
    // reused.
    EXPECT_EQ(a.id(), was->second.id()) << name;
  }

  auto p = withIterations(3);
  // The parent folder does not exist and a save is due after the first step, so the failure to
  // write must reach the caller of train.
  p.adapterURL = folder.path() / "missing" / "adapters.safetensors";
  p.saveEvery = 1;
  EXPECT_ANY_THROW(runTraining(p));
}

// The report fields are iteration, loss, iterations per second and tokens per second. Iteration 9
// is shown as 10, and a space in a saved path appears as %20.
TEST(LoRATrainTest, ProgressTextsShowTheIterationFromOne) {
  EXPECT_THAT(description(TrainReport{9, 2.5f, 4.0, 100.0}),
              ::testing::StartsWith("Iteration 10: training loss 2.5, iterations/sec 4"));
  EXPECT_THAT(description(TrainReport{9, 2.5f, 4.0, 100.0}),
              ::testing::HasSubstr(", Tokens/sec 100"));
  EXPECT_EQ(description(ValidationReport{0, 1.25f, 0.5}),
            "Iteration 1: validation loss 1.25, validation time 0.5s");
  EXPECT_EQ(description(SaveReport{99, "/tmp/a b/adapters.safetensors"}),
            "Iteration 100: saved weights to /tmp/a%20b/adapters.safetensors");
}

// The loss takes any nn::Module, so the compiler cannot reject a plain layer. The check happens at
// run time and must throw the training error.
TEST(LoRATrainTest, TheLossNeedsALanguageModel) {
  nn::Linear notAModel(2, 2);
  EXPECT_THROW(LoRATrain::loss(notAModel, mx::zeros({1, 1}, mx::int32),
                               mx::zeros({1, 1}, mx::int32), mx::array({2})),
               LoRATrainingError);
}

}  // namespace
