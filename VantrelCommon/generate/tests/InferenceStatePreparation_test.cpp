/*
 * Checks the step that readies a loaded model for inference: running its prepare hook and
 * evaluating its parameters. A small model counts hook calls, can be told to throw, and holds one
 * unevaluated weight, while a log sink records what is reported. The two entry points differ on
 * failure: prepareInferenceState returns a report, whereas materializeModelForInference throws.
 */
#include "VantrelCommon/generate/InferenceStatePreparation.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"
#include "logging/LogOutput.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

class PreparedModel : public LanguageModel {
 public:
  // Members are initialised before this body runs, so the weight exists when it is registered;
  // registration is what lets the loading step find and evaluate it.
  explicit PreparedModel(bool fails) : fails(fails) { registerParameter("weight", weight); }
  using LanguageModel::prepare;
  void prepare() override {
    // Counted before the throw, so a failing call is counted too.
    ++prepared;
    if (fails) throw std::runtime_error("fused projection has the wrong shape");
  }
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }

  bool fails;
  int prepared = 0;
  // MLX is lazy: the product is only a pending computation until something evaluates it, so
  // is_available() later proves that loading did.
  mx::array weight = mx::ones({4}) * mx::array(2.0f);
};

// Only the base interface: a drafter, say.
class WeightsOnly : public BaseLanguageModel {};

// The sink's callback writes into records through this, so records must be declared first, to be
// built before the sink and destroyed after it, and the object must stay where it was created.
struct CapturedLog {
  std::vector<logging::LogRecord> records;
  logging::ScopedTestSink sink{[this](const logging::LogRecord& r) { records.push_back(r); }};
};

TEST(InferenceStatePreparationTest, ADefaultHookSucceedsQuietly) {
  CapturedLog log;
  PreparedModel model(false);
  const auto report = materializeModelForInference(model);
  EXPECT_TRUE(report.succeeded());
  EXPECT_EQ(model.prepared, 1);
  EXPECT_TRUE(log.records.empty());
  EXPECT_TRUE(model.weight.is_available());

  // A model that overrides no hook at all still counts as a success.
  WeightsOnly drafter;
  EXPECT_TRUE(prepareInferenceState(drafter).succeeded());
}

TEST(InferenceStatePreparationTest, AFailingHookIsLoggedReportedAndFailsTheLoad) {
  CapturedLog log;
  PreparedModel model(true);
  // Called directly, the failure comes back in the report and nothing is thrown.
  const auto report = prepareInferenceState(model);
  ASSERT_FALSE(report.succeeded());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_NE(report.failures[0].modelType.find("PreparedModel"), std::string::npos);
  ASSERT_EQ(log.records.size(), 1u);
  EXPECT_EQ(log.records[0].level, logging::Level::error);
  EXPECT_EQ(log.records[0].subsystem, "Vantrel");
  EXPECT_EQ(log.records[0].category, "inference-state");
  // Both values are private by default.
  EXPECT_EQ(log.records[0].message, "Failed to prepare inference state for <private>: <private>");

  // Loading: the parameters are still evaluated, then the hook's failure ends the load.
  PreparedModel loaded(true);
  try {
    materializeModelForInference(loaded);
    FAIL() << "a failing hook must fail the load";
  } catch (const InferenceStatePreparationError& error) {
    // Unlike the log line, the exception's text carries the real type name and cause.
    EXPECT_EQ(std::string(error.what()), "Failed to prepare inference state for " +
                                             loaded.typeName() +
                                             ": fused projection has the wrong shape");
    EXPECT_EQ(error.failure.modelType, loaded.typeName());
    // The hook's own exception is kept, so rethrowing it gives back its original type.
    EXPECT_THROW(std::rethrow_exception(error.failure.error), std::runtime_error);
  }
  EXPECT_TRUE(loaded.weight.is_available());
}

}  // namespace
}  // namespace VantrelCommon
