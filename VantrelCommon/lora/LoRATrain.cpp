/*
 * Trains a model's unfrozen parameters on batches of token ids, measures validation loss, and
 * stores or restores the trained arrays. Each training iteration draws a batch, runs the loss and
 * its gradient, updates the optimizer and forces evaluation; reporting, validation and saving then
 * follow in that order, and the progress callback can stop the run after any of them. Training and
 * validation share one loss function, which returns a mean per token together with the token
 * count. The base must be frozen beforehand, because whatever is trainable is what gets saved.
 */
#include "VantrelCommon/lora/LoRATrain.h"

#include <mlx/mlx.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <system_error>
#include <unordered_map>

#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelCommon/lora/LoRAContainer.h"
#include "VantrelCommon/lora/LoRAData.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Losses.h"
#include "nn/ValueAndGrad.h"

namespace VantrelCommon::LoRATrain {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shortest text that reads back as the same value.
template <class T>
std::string number(T value) {
  char buffer[64];
  // to_chars ignores the locale and writes no terminator, so the string is built from the end
  // pointer; 0.25 becomes "0.25".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("nan");
}

void require(bool condition, const std::string& message) {
  if (!condition) throw LoRATrainingError(message);
}

// Restores a module's training mode when it goes out of scope.
struct TrainingMode {
  explicit TrainingMode(nn::Module& model) : model(model), was(model.training()) {}
  // Runs on early exits and exceptions too. The module is held by reference and must outlive this
  // object.
  ~TrainingMode() { model.train(was); }
  nn::Module& model;
  bool was;
};

std::vector<mx::array> arrays(const nn::ModuleParameters& parameters) {
  std::vector<mx::array> out;
  for (const auto& [_, a] : parameters.flattened()) out.push_back(a);
  return out;
}

}  // namespace

// The three step intervals are divisors of % in train, where zero would be undefined. iterations
// is not checked: a value at or below completedIterations makes train return at once.
void Parameters::validate() const {
  require(batchSize >= 1,
          "LoRA training batchSize must be at least 1, got " + std::to_string(batchSize));
  require(stepsPerReport >= 1,
          "LoRA training stepsPerReport must be at least 1, got " + std::to_string(stepsPerReport));
  require(stepsPerEval >= 1,
          "LoRA training stepsPerEval must be at least 1, got " + std::to_string(stepsPerEval));
  require(saveEvery >= 1,
          "LoRA training saveEvery must be at least 1, got " + std::to_string(saveEvery));
  require(validationBatches >= 0, "LoRA training validationBatches must not be negative, got " +
                                      std::to_string(validationBatches));
  require(completedIterations >= 0, "LoRA training completedIterations must not be negative, got " +
                                        std::to_string(completedIterations));
}

std::string description(const Progress& progress) {
  struct Describe {
    // Iterations are counted from 0 inside and shown from 1, so r.iteration 9 reads "Iteration
    // 10".
    std::string operator()(const TrainReport& r) const {
      return "Iteration " + std::to_string(r.iteration + 1) + ": training loss " +
             number(r.trainingLoss) + ", iterations/sec " + number(r.iterationsPerSecond) +
             ", Tokens/sec " + number(r.tokensPerSecond);
    }
    std::string operator()(const ValidationReport& r) const {
      return "Iteration " + std::to_string(r.iteration + 1) + ": validation loss " +
             number(r.validationLoss) + ", validation time " + number(r.validationTime) + "s";
    }
    std::string operator()(const SaveReport& r) const {
      return "Iteration " + std::to_string(r.iteration + 1) + ": saved weights to " +
             percentEncodedPath(r.url);
    }
  };
  // Describe needs an overload for each alternative of Progress; without one the visit does not
  // compile.
  return std::visit(Describe{}, progress);
}

std::pair<mx::array, mx::array> loss(nn::Module& model, const mx::array& inputs,
                                     const mx::array& targets, const mx::array& lengths) {
  auto* languageModel = dynamic_cast<LanguageModel*>(&model);
  if (!languageModel) {
    throw LoRATrainingError("The LoRA loss needs a language model, got " + model.typeName());
  }
  const int T = inputs.shape(1);
  // Rows of one token hold no targets (and give the model nothing to read).
  if (T == 0) return {mx::array(0.0f), mx::array(0)};
  // Logits are widened to float32 so that the cross-entropy and its sum are not taken in half
  // precision.
  auto logits = mx::astype((*languageModel)(inputs, std::nullopt), mx::float32);
  // Target t of a row is its token t + 1: a real token only while t + 1 < length.
  auto mask = mx::less(
      mx::expand_dims(mx::arange(T, mx::int32), 0),
      mx::expand_dims(mx::subtract(mx::astype(lengths, mx::int32), mx::array(1, mx::int32)), 1));
  // Rows of 3 and 5 tokens give T = 4 and the masks 1100 and 1111, so ntoks is 6.
  auto ntoks = mx::sum(mask);
  auto ce = mx::multiply(nn::crossEntropy(logits, targets), mx::astype(mask, mx::float32));
  // The mean is per counted token, not per row. The floor of 1 turns a batch with nothing to count
  // into 0 instead of 0/0.
  auto mean = mx::divide(mx::sum(ce), mx::astype(mx::maximum(ntoks, mx::array(1)), mx::float32));
  return {mean, ntoks};
}

// Weights each batch's mean by its token count: means of 2.0 over 10 tokens and 1.0 over 30 give
// 50/40 = 1.25, not 1.5. A batchCount of 0 reads the whole dataset.
float evaluate(nn::Module& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               const Tokenizer& tokenizer, int batchSize, int batchCount) {
  TrainingMode mode(model);
  model.train(false);
  LoRABatchIterator batches(dataset, batchSize, tokenizer, false);
  std::vector<mx::array> products;
  long long tokens = 0;
  for (int k = 1;; ++k) {
    auto batch = batches.next();
    if (!batch) break;
    // A batch without counted targets adds nothing (and a model is not run on empty rows).
    if (countedTargets(batch->lengths) > 0) {
      auto [l, n] = loss(model, batch->inputs, batch->targets, batch->lengths);
      products.push_back(mx::multiply(l, mx::astype(n, mx::float32)));
      // Reading the count evaluates only what it depends on; with the loss above that is the mask,
      // so the products stay lazy until they are summed.
      tokens += mx::astype(n, mx::int64).item<std::int64_t>();
    }
    // k also counts batches skipped for lack of targets, so they use up the limit.
    if (batchCount != 0 && k >= batchCount) break;
  }
  float sum = 0;
  if (!products.empty()) {
    sum = mx::sum(mx::stack(products), false, mx::Device::cpu).item<float>();
  }
  // With no counted tokens this is 0/0, and the result is NaN.
  return sum / static_cast<float>(tokens);
}

void saveLoRAWeights(const nn::Module& model, const std::filesystem::path& url) {
  std::unordered_map<std::string, mx::array> weights;
  // Only trainable arrays are written, under their flattened names, which loadLoRAWeights
  // unflattens again.
  for (const auto& [name, a] : model.trainableParameters().flattened()) weights.emplace(name, a);
  // The writer names its file *.safetensors; the partial file sits beside the target so the
  // rename stays on one file system.
  auto partial = url;
  partial += ".partial.safetensors";
  try {
    mx::save_safetensors(partial.string(), std::move(weights), {});
    // The target is replaced only once the new file is fully written, so a failed save leaves the
    // previous weights in place.
    std::filesystem::rename(partial, url);
  } catch (...) {
    // The error_code overload does not throw on a failed removal, so the error that reaches the
    // caller is the original one.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }
}

void loadLoRAWeights(nn::Module& model, const std::filesystem::path& url) {
  auto [weights, metadata] = loadSafetensorsConcurrently({url});
  const auto update = nn::ModuleParameters::unflattened(weights);
  const auto current = model.parameters().flattened();
  // Checked before the update, so an error thrown here leaves the model as it was.
  checkAdapterArraysFit(std::map<std::string, mx::array>(current.begin(), current.end()), update);
  model.update(update, nn::Verify::noUnusedKeys | nn::Verify::shapeMismatch);
  // Evaluated now, so that any pending work is done here and not in the first forward pass.
  mx::eval(arrays(model.parameters()));
}

void train(nn::Module& model, const std::vector<std::string>& train,
           const std::vector<std::string>& validate, nn::Optimizer& optimizer,
           const LossFunction& loss, const Tokenizer& tokenizer, const Parameters& parameters,
           const std::function<ProgressDisposition(const Progress&)>& progress) {
  parameters.validate();
  // The limit is a total, not a number of further steps: completedIterations 100 with iterations
  // 150 runs 50 steps, i = 100 to 149.
  if (parameters.completedIterations >= parameters.iterations) return;
  require(!train.empty(), "LoRA training needs at least one training sample");

  TrainingMode mode(model);
  model.train(true);
  // The order of the returned pair matters: values[0] is read below as the loss and values[1] as
  // the token count.
  auto step = nn::valueAndGrad([&loss](nn::Module& m, const std::vector<mx::array>& a) {
    auto [l, n] = loss(m, a[0], a[1], a[2]);
    return std::vector<mx::array>{l, n};
  });

  auto clock = Clock::now();
  std::vector<float> losses;
  long long tokens = 0;
  LoRABatchIterator batches(train, parameters.batchSize, tokenizer, true);
  for (int i = parameters.completedIterations;; ++i) {
    // A training iterator starts a new pass when one ends, so batch is used without a check.
    auto batch = batches.next();
    // A batch without counted targets has no gradient to follow: it updates nothing.
    if (countedTargets(batch->lengths) > 0) {
      auto [values, gradients] = step(model, {batch->inputs, batch->targets, batch->lengths});
      optimizer.update(model, gradients);
      // Arrays are lazy: evaluating parameters, optimizer state and loss together each step keeps
      // the graph from growing across iterations.
      auto evaluated = arrays(model.parameters());
      const auto state = optimizer.innerState();
      evaluated.insert(evaluated.end(), state.begin(), state.end());
      evaluated.insert(evaluated.end(), values.begin(), values.end());
      mx::eval(evaluated);
      const float l = values[0].item<float>();
      // The throw comes before the save below, so a step with such a loss does not reach the
      // adapter file.
      if (!std::isfinite(l)) {
        throw LoRATrainingError("Iteration " + std::to_string(i + 1) +
                                ": the training loss is not finite; training stopped");
      }
      losses.push_back(l);
      tokens += mx::astype(values[1], mx::int64).item<std::int64_t>();
    }

    // Every 10 steps means i = 9, 19 and so on. A run resumed at i = 105 first reports at 109,
    // over five iterations. A stop returned here also skips this iteration's validation and save.
    if ((i + 1) % parameters.stepsPerReport == 0) {
      const double elapsed = secondsSince(clock);
      // A plain mean over batches, unlike the token-weighted one in evaluate; skipped batches are
      // left out of it.
      const float mean = losses.empty() ? 0.0f
                                        : std::accumulate(losses.begin(), losses.end(), 0.0f) /
                                              static_cast<float>(losses.size());
      if (progress(TrainReport{i, mean, static_cast<double>(losses.size()) / elapsed,
                               static_cast<double>(tokens) / elapsed}) == ProgressDisposition::stop)
        break;
      losses.clear();
      tokens = 0;
      clock = Clock::now();
    }

    // The first iteration of a fresh run is validated as well, which gives a starting figure; a
    // resumed run begins past i = 0 and waits for the interval.
    if (i == 0 || (i + 1) % parameters.stepsPerEval == 0) {
      const auto start = Clock::now();
      // evaluate switches the model out of training mode and its guard switches it back before the
      // next step.
      const float validationLoss = evaluate(model, validate, loss, tokenizer, parameters.batchSize,
                                            parameters.validationBatches);
      if (progress(ValidationReport{i, validationLoss, secondsSince(start)}) ==
          ProgressDisposition::stop)
        break;
      clock = Clock::now();
    }

    // Each save overwrites the same file, and without an adapterURL nothing is written.
    if (parameters.adapterURL && (i + 1) % parameters.saveEvery == 0) {
      saveLoRAWeights(model, *parameters.adapterURL);
      if (progress(SaveReport{i, *parameters.adapterURL}) == ProgressDisposition::stop) break;
      clock = Clock::now();
    }

    // Tested last, so the final iteration still gets its reports. Leaving does not save: with 250
    // iterations and saveEvery 100, the file holds the weights of iteration 200.
    if (i + 1 >= parameters.iterations) break;
  }
}

}  // namespace VantrelCommon::LoRATrain
