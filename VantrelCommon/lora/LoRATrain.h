#pragma once

// Fine-tuning a language model's LoRA adapters: the masked language-model loss, validation,
// saving and loading adapter weights, progress reports and the training loop. The model carries
// adapter layers already (LoRAContainer::from(model, configuration)), so its trainable
// parameters are the adapter arrays. Everything runs on the caller's thread; the callback runs
// between steps.

#include <mlx/array.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "nn/Module.h"
#include "nn/Optimizers.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// Training settings outside their limits, a model that is not a language model, or a loss that
// is not finite.
class LoRATrainingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace LoRATrain {

struct Parameters {
  int batchSize = 4;                                // at least 1
  int iterations = 1000;                            // training ends at this iteration number
  int stepsPerReport = 10;                          // at least 1
  int stepsPerEval = 100;                           // at least 1
  int validationBatches = 10;                       // 0: the whole validation set
  int saveEvery = 100;                              // at least 1
  std::optional<std::filesystem::path> adapterURL;  // without it nothing is saved
  int completedIterations = 0;                      // not negative; numbering continues from here

  // LoRATrainingError naming the first setting outside its limits.
  void validate() const;
};

struct TrainReport {
  int iteration;
  float trainingLoss;
  double iterationsPerSecond;
  double tokensPerSecond;
};
struct ValidationReport {
  int iteration;
  float validationLoss;
  double validationTime;  // seconds
};
struct SaveReport {
  int iteration;
  std::filesystem::path url;
};
// The iteration is 0-based; the texts show it 1-based.
using Progress = std::variant<TrainReport, ValidationReport, SaveReport>;
std::string description(const Progress& progress);

enum class ProgressDisposition { stop, more };

// (model, inputs, targets, lengths) -> (mean loss per counted target, counted targets).
using LossFunction = std::function<std::pair<mx::array, mx::array>(
    nn::Module& model, const mx::array& inputs, const mx::array& targets,
    const mx::array& lengths)>;

// Cross-entropy of the model's logits (float32) against the targets over the positions
// t < length − 1 of each row (the padding past a row's end is no target), divided by their count
// (by 1 when there are none, so an empty batch gives 0, never NaN).
std::pair<mx::array, mx::array> loss(nn::Module& model, const mx::array& inputs,
                                     const mx::array& targets, const mx::array& lengths);

// The token-weighted mean loss over batchCount batches (0: all) of one ordered pass, in
// evaluation mode (the model's mode is restored). NaN for a set without counted targets.
float evaluate(nn::Module& model, const std::vector<std::string>& dataset, const LossFunction& loss,
               const Tokenizer& tokenizer, int batchSize, int batchCount);

// The model's trainable parameters by dotted name, written beside the file and then renamed
// over it, so a failed write leaves the previous file whole.
void saveLoRAWeights(const nn::Module& model, const std::filesystem::path& url);
// Every array of the file set on the model, then the parameters evaluated. The arrays are
// checked first and the model is unchanged on a refusal: nn::UpdateError for a name that matches
// no parameter, ModelAdapterError::unsupportedAdapterType for an array of another shape than its
// parameter's (or of a type it cannot take), naming the tensor, its shape and the layer's. The file
// is read as weights are, with their checks (SafetensorsError for a file that is no regular file or
// whose header does not fit it).
void loadLoRAWeights(nn::Module& model, const std::filesystem::path& url);

// Trains from parameters.completedIterations up to parameters.iterations: one value-and-grad
// step per batch over the trainable parameters, the optimizer's update, then parameters,
// optimizer state and loss evaluated together; reports, validation and saves on their
// schedules. Refuses bad settings and an empty training set before the first step, skips batches
// without counted targets, and ends with LoRATrainingError on a loss that is not finite (nothing
// is saved then). The model's training mode is restored in every outcome.
void train(nn::Module& model, const std::vector<std::string>& train,
           const std::vector<std::string>& validate, nn::Optimizer& optimizer,
           const LossFunction& loss, const Tokenizer& tokenizer, const Parameters& parameters,
           const std::function<ProgressDisposition(const Progress&)>& progress);

}  // namespace LoRATrain

}  // namespace VantrelCommon
