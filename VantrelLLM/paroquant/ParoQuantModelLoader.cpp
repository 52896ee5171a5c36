/*
 * Builds a ready-to-run model container from a ParoQuant directory. The configuration is checked
 * and flattened, the model is created, and the weights come either from the prepared checkpoint or
 * from the source files through the conversion passes. Layers are then replaced to fit the
 * weights, the arrays are set, and the rotation state is derived and evaluated. That order
 * matters: the update needs the final layer types in place, and the derived state needs the loaded
 * values. A load that had to convert finally hands its converted weights to a background write.
 */
#include "VantrelLLM/paroquant/ParoQuantModelLoader.h"

#include <mlx/transforms.h>

#include <cstdio>
#include <vector>

#include "VantrelCommon/generate/GenerationConfigFile.h"
#include "VantrelCommon/generate/InferenceStatePreparation.h"
#include "VantrelCommon/load/ChatConventionsRegistry.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelCommon/tools/ToolCallFormatDetection.h"
#include "VantrelLLM/paroquant/PairwiseRotation.h"
#include "VantrelLLM/paroquant/ParoQuantBackgroundWrite.h"
#include "VantrelLLM/paroquant/ParoQuantConfiguration.h"
#include "VantrelLLM/paroquant/ParoQuantError.h"
#include "VantrelLLM/paroquant/ParoQuantInputProcessor.h"
#include "VantrelLLM/paroquant/ParoQuantLog.h"
#include "VantrelLLM/paroquant/ParoQuantPatching.h"
#include "VantrelLLM/paroquant/ParoQuantPreparedCheckpoint.h"
#include "VantrelLLM/paroquant/ParoQuantWeightConversion.h"
#include "VantrelLLM/paroquant/RotateQuantizedLinear.h"
#include "VantrelLLM/paroquant/RotationChecks.h"
#include "json/Parse.h"
#include "nn/Quantized.h"
#include "runtime/Clock.h"

namespace VantrelLLM {

namespace fs = std::filesystem;
using namespace VantrelCommon;

namespace {

// The time of each finished phase; a phase runs from the previous record to the next.
class PhaseLog {
 public:
  // One clock reading starts both the total and the first phase; start_ has to stay declared
  // before phaseStart_, which copies it.
  PhaseLog() : start_(clock().now()), phaseStart_(start_) {}
  // Work between two records counts toward the later one: reading config.json falls under
  // createModel, and the settings and manifest under rawLoad or preparedLoad.
  void record(const char* name) {
    const auto now = clock().now();
    phases_.emplace_back(name, seconds(now - phaseStart_));
    phaseStart_ = now;
  }
  // "createModel=0.01s rawLoad=0.20s …" and the total.
  void log() const {
    std::string text;
    char buffer[64];
    for (const auto& [name, duration] : phases_) {
      std::snprintf(buffer, sizeof buffer, "=%.2fs", duration);
      if (!text.empty()) text += " ";
      text += name + buffer;
    }
    std::snprintf(buffer, sizeof buffer, "%.2f", seconds(clock().now() - start_));
    paroQuantLog().notice("ParoQuant load phases: {} total={}s", logging::pub(text),
                          logging::pub(std::string(buffer)));
  }

 private:
  static runtime::Clock& clock() { return runtime::ContinuousClock::shared(); }
  static double seconds(runtime::Clock::Duration d) {
    return std::chrono::duration<double>(d).count();
  }
  runtime::Clock::Duration start_;
  runtime::Clock::Duration phaseStart_;
  std::vector<std::pair<std::string, double>> phases_;
};

bool anyNameEndsWith(const Weights& weights, std::string_view suffix) {
  for (const auto& [name, array] : weights) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// The checkpoint values of one loaded rotation, before its derived state is built: whatever a
// checkpoint holds, the kernel then never meets a value that stops the process or reads outside
// a group.
void checkLoadedRotation(const std::string& path, const mx::array& theta, const mx::array& pairs,
                         const mx::array& channelScales, int groupSize) {
  // The channel count is the number of scales, whatever their shape. A scalar theta has no first
  // axis to read, so it counts as zero rounds and goes to the geometry check like that.
  const std::int64_t dims = channelScales.size();
  const std::int64_t krot = theta.ndim() > 0 ? theta.shape(0) : 0;
  checkRotationGeometry(path, dims, groupSize, krot);
  checkRotationElementType(path + ".theta", theta.dtype());
  checkRotationElementType(path + ".channel_scales", channelScales.dtype());
  checkRotationPairs(path + ".pairs", pairs, dims, groupSize, krot);
}

// Checks and prepares every rotation of the model and evaluates their derived arrays together.
void prepareRotations(nn::Module& model) {
  std::vector<mx::array> derived;
  for (const auto& [path, module] : leafModuleIndex(model)) {
    auto* preparing = dynamic_cast<RotationStatePreparing*>(module.get());
    // Modules without derived state are passed over. A new preparing type needs a branch of its
    // own below for its checkpoint values to be checked.
    if (preparing == nullptr) continue;
    if (auto* rotation = dynamic_cast<PairwiseRotation*>(module.get())) {
      checkLoadedRotation(path, rotation->theta, rotation->pairs, rotation->channelScales,
                          rotation->groupSize);
    } else if (auto* linear = dynamic_cast<RotateQuantizedLinear*>(module.get())) {
      checkLoadedRotation(path, linear->theta, linear->pairs, linear->channelScales,
                          linear->groupSize());
      checkRotationElementType(path + ".scales", linear->scales.dtype());
    }
    // Runs after this module's checks. Copies of an MLX array share one result, so the single
    // evaluation below also settles the state kept inside the modules.
    for (auto& array : preparing->prepareDerivedRotationState()) derived.push_back(array);
  }
  mx::eval(derived);
}

Weights readSourceWeights(const fs::path& directory) {
  Weights weights;
  for (const auto& file : ParoQuantPreparedCheckpoint::sourceWeightFiles(directory)) {
    auto [arrays, metadata] = loadSafetensorsConcurrently({file});
    // When two files hold the same name, the later file wins, so the order of sourceWeightFiles
    // counts.
    for (auto& [name, array] : arrays) weights.insert_or_assign(name, std::move(array));
  }
  return weights;
}

}  // namespace

// Scales alone mark a plain quantized layer. With a theta beside them the layer is a rotation,
// left to the patching, and without scales it is stored unquantized.
bool isPlainQuantizedLayer(const std::string& path, const Weights& weights) {
  return weights.contains(path + ".scales") && !weights.contains(path + ".theta");
}

std::shared_ptr<ModelContainer> loadParoQuantModel(const fs::path& directory,
                                                   ModelTypeRegistry<LanguageModel>& typeRegistry,
                                                   const TokenizerLoader& tokenizerLoader,
                                                   std::optional<ToolCallFormat> toolCallFormat) {
  PhaseLog phases;
  const auto text = json::readFile(directory / "config.json", json::ParseLimits{}.maxBytes);
  if (!isParoQuantConfiguration(text)) throw ParoQuantError::unsupportedModel();
  auto configuration = text;
  // Without a text_config the original text is used unchanged.
  if (auto root = nlohmann::ordered_json::parse(text); root.contains("text_config")) {
    configuration = flattenTextConfiguration(std::move(root)).dump();
  }
  const auto base = BaseConfiguration::fromJSON(configuration);
  // Read from the flattened text, so a quantization_config inside text_config takes the place of
  // the root's.
  const auto parameters = paroQuantParameters(configuration);
  if (!parameters) throw ParoQuantError::missingConfig();
  const auto [bits, groupSize, krot] = *parameters;
  // Refuses an unsupported pair of bits and group size before any model is built or weight read.
  if (auto problem = nn::unsupportedQuantization(groupSize, bits, nn::QuantizationMode::Affine)) {
    throw ModelFactoryError::invalidConfiguration("quantization_config: " + *problem);
  }
  paroQuantLog().info("ParoQuant config: bits={}, groupSize={}, krot={}", logging::pub(bits),
                      logging::pub(groupSize), logging::pub(krot));

  auto model = typeRegistry.createModel(configuration, base.modelType);
  phases.record("createModel");

  ModelSettings settings;
  settings.eosTokenIds = base.effectiveEOSTokenIds();
  if (const auto generation = GenerationConfigFile::read(directory)) {
    std::set<std::string> stopStrings;
    // Starts from the end tokens of config.json; without a generation config those stand alone.
    generation->merge(settings.eosTokenIds, stopStrings);
    settings.stopStrings = std::move(stopStrings);
  }
  auto modelConfiguration = ModelConfiguration::fromDirectory(directory, std::move(settings));
  const auto name = modelConfiguration.name();
  // The caller's format comes first, then the registry's for this name and type, and last what the
  // directory and the model suggest.
  if (!toolCallFormat) {
    toolCallFormat = ChatConventionsRegistry::shared().toolCallFormat(name, base.modelType);
  }
  if (!toolCallFormat) toolCallFormat = resolvedToolCallFormat(directory, model->toolCallFormat());
  modelConfiguration.toolCallFormat = toolCallFormat;
  modelConfiguration.reasoningConfig =
      ChatConventionsRegistry::shared().reasoningConfig(name, base.modelType);
  if (!modelConfiguration.reasoningConfig) {
    modelConfiguration.reasoningConfig = model->reasoningConfig();
  }

  // Taken before the weights are read and used twice, to look up the prepared checkpoint and to
  // label the one written at the end.
  const auto manifest = ParoQuantPreparedCheckpoint::currentManifest(directory);
  auto prepared = ParoQuantPreparedCheckpoint::loadPreparedCheckpoint(directory, manifest);
  const bool converted = !prepared;
  Weights weights;
  if (prepared) {
    weights = std::move(*prepared);
    paroQuantLog().info("Loaded {} weight keys from the Prepared Checkpoint",
                        logging::pub(weights.size()));
    phases.record("preparedLoad");
  } else {
    weights = readSourceWeights(directory);
    paroQuantLog().info("Loaded {} weight keys from safetensors", logging::pub(weights.size()));
    phases.record("rawLoad");
    // Only names ending in ".qweight" call for this conversion; the expert passes below run on all
    // source weights.
    if (anyNameEndsWith(weights, ".qweight")) {
      convertAutoAWQWeights(weights);
      paroQuantLog().info("Converted AutoAWQ weights to MLX format");
    }
    phases.record("convertGraph");
    splitFusedInProjBA(weights);
    stackExpertWeights(weights);
    renameExpertRotations(weights);
    phases.record("moePasses");
  }

  // What the prepared checkpoint stores: the converted names, before the model's own clean-up.
  Weights convertedWeights;
  // Copies the map while its arrays share their data. The copy is needed because sanitize consumes
  // weights, and because a prepared checkpoint is sanitized after loading too: storing sanitized
  // names would apply that step twice.
  if (converted) convertedWeights = weights;
  weights = model->sanitize(std::move(weights));
  phases.record("sanitize");

  // Both passes consult the weights and swap in rotation layers. They have to precede the update,
  // which assigns arrays to the modules it finds.
  patchRotateSwitchGLUs(*model, weights, groupSize);
  patchRotateQuantizedLinears(*model, weights, bits, groupSize);
  phases.record("patch");

  const nn::QuantizationSpec spec{groupSize, bits, nn::QuantizationMode::Affine};
  // Gives plain quantized layers their quantized type; the values they hold come from the update
  // that follows.
  nn::quantize(*model,
               [&](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSpec> {
                 if (!isPlainQuantizedLayer(path, weights)) return std::nullopt;
                 return spec;
               });
  phases.record("quantize");

  // Fails if a model parameter gets no array or one of another shape, which catches a layer left
  // in the wrong form above.
  model->update(nn::ModuleParameters::unflattened(weights),
                nn::Verify::allModelKeysSet | nn::Verify::shapeMismatch);
  phases.record("update");

  // Has to follow the update, since angles, pairs and scales are placeholders until then.
  prepareRotations(*model);
  phases.record("rotState");

  // An embedding and output head stored unquantized are quantized from the loaded arrays.
  nn::quantize(*model,
               [&](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSpec> {
                 // Doing this before the update would make its check demand scales that a
                 // checkpoint with an unquantized embedding does not hold.
                 if (!path.ends_with("embed_tokens") && !path.ends_with("lm_head"))
                   return std::nullopt;
                 return spec;
               });
  phases.record("quantizeIO");

  materializeModelForInference(*model);
  phases.record("eval");
  paroQuantLog().info("ParoQuant model loaded and evaluated");
  phases.log();

  weights.clear();
  // Reached only after the model is evaluated, so a load that throws earlier writes nothing. The
  // call evaluates the converted arrays on this thread before its writer starts.
  if (converted) startPreparedCheckpointWrite(std::move(convertedWeights), manifest, directory);

  auto tokenizer = tokenizerLoader.load(directory);
  // The processor takes copies of the tokenizer pointer and the configuration; both originals are
  // moved into the context below.
  auto processor = std::make_shared<ParoQuantInputProcessor>(
      tokenizer, modelConfiguration, std::make_shared<DefaultMessageGenerator>());
  model->train(false);
  return std::make_shared<ModelContainer>(ModelContext(
      std::move(modelConfiguration), std::move(model), std::move(processor), std::move(tokenizer)));
}

}  // namespace VantrelLLM
