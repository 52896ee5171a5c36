#include "engine/OrletMLXBackend.h"

#include <mlx/memory.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "VantrelCommon/generate/Evaluate.h"
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "engine/ChatInput.h"
#include "engine/FreeGeneration.h"
#include "engine/GuidedPath.h"
#include "engine/TransformersTokenizerLoader.h"
#include "logging/Logger.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/ErrorDescription.h"
#include "service/OrletLLMFailure.h"
#include "service/OrletLLMWire.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using service::OrletLLMFailure;
using service::OrletLLMRequest;
using service::OrletLLMResponse;
using Stage = service::OrletLLMProgress::Stage;
using namespace VantrelCommon;

constexpr int kDefaultPrefillStepSize = 2048;

const logging::Logger& logger() {
  static const logging::Logger instance(std::string(service::OrletLLMWire::serviceName), "engine");
  return instance;
}

double seconds(runtime::Clock::Duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// As printf's "%f" writes it.
std::string fixed(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

void logResponse(const OrletLLMResponse& response) {
  logger().info(
      "{} lang={} prompt={} out={} load={}s read={}s write={}s peak={}",
      logging::pub(response.id.uuidString()), logging::pub(response.language.value_or("-")),
      logging::pub(response.promptTokens), logging::pub(response.outputTokens),
      logging::pub(fixed(response.loadSeconds)), logging::pub(fixed(response.promptSeconds)),
      logging::pub(fixed(response.generateSeconds)), logging::pub(response.peakMemoryBytes));
}

}  // namespace

OrletMLXBackend::OrletMLXBackend(std::optional<std::uint64_t> samplingSeed)
    : samplingSeed_(samplingSeed) {
  startTensorReaders();
}

OrletLLMResponse OrletMLXBackend::run(const OrletLLMRequest& request, const Progress& progress,
                                      std::stop_token token) {
  const std::lock_guard oneAtATime(running_);
  auto& clock = runtime::ContinuousClock::shared();
  const auto start = clock.now();
  const RequestLimits limits = RequestLimits::validated(request.limits);

  if (!defaultMemoryLimit_) defaultMemoryLimit_ = static_cast<std::int64_t>(mx::get_memory_limit());
  mx::set_memory_limit(
      limits.memoryLimitBytes.value_or(static_cast<std::size_t>(*defaultMemoryLimit_)));

  const bool alreadyLoaded = loaded_ && loaded_->path == request.modelDirectory;
  auto container = loadModel(request.modelDirectory, progress, token);
  const double loadSeconds = alreadyLoaded ? 0 : seconds(clock.now() - start);

  std::shared_ptr<const GuidedModel> guidedModel;
  if (request.jsonSchema) guidedModel = this->guidedModel(*container, request);
  runtime::checkCancellation(token);
  Outcome outcome = container->perform([&](ModelContext& context) {
    return generateOutcome(context, request, limits, guidedModel, progress, token);
  });
  if (outcome.guidedSetupSeconds) {
    logger().info("{} guided set-up={}s", logging::pub(request.id.uuidString()),
                  logging::pub(fixed(*outcome.guidedSetupSeconds)));
  }

  OrletLLMResponse response{.id = request.id,
                            .text = std::move(outcome.text),
                            .promptTokens = outcome.promptTokens,
                            .outputTokens = outcome.outputTokens,
                            .loadSeconds = loadSeconds,
                            .promptSeconds = outcome.promptSeconds,
                            .generateSeconds = outcome.generateSeconds,
                            .peakMemoryBytes = static_cast<std::int64_t>(mx::get_peak_memory()),
                            .language = request.language};
  logResponse(response);
  return response;
}

std::shared_ptr<ModelContainer> OrletMLXBackend::loadModel(const std::string& directory,
                                                           const Progress& progress,
                                                           std::stop_token token) {
  if (loaded_ && loaded_->path == directory) return loaded_->container;
  // The old model goes first, so a failed switch leaves none loaded.
  loaded_.reset();
  mx::clear_cache();
  const fs::path folder(directory);
  std::error_code error;
  // A NUL byte would cut the path short where the system reads it: no folder has that name.
  if (directory.find('\0') != std::string::npos || !fs::exists(folder / "config.json", error))
    throw OrletLLMFailure::modelNotFound(directory);
  progress(Stage::loadingModel());
  try {
    auto container = VantrelLLM::LLMModelFactory::shared()->loadContainer(
        folder, TransformersTokenizerLoader(), token);
    loaded_ = Loaded{.path = directory, .container = container, .guidedModel = nullptr};
    return container;
  } catch (const runtime::CancellationError&) {
    throw runtime::CancellationError();
  } catch (...) {
    throw OrletLLMFailure::modelUnreadable(runtime::errorDescription(std::current_exception()));
  }
}

std::shared_ptr<const GuidedModel> OrletMLXBackend::guidedModel(ModelContainer& container,
                                                                const OrletLLMRequest& request) {
  if (!loaded_->guidedModel) {
    auto& clock = runtime::ContinuousClock::shared();
    const auto start = clock.now();
    loaded_->guidedModel =
        container.perform([](ModelContext& context) { return makeGuidedModel(context); });
    logger().info("{} guided model set-up={}s", logging::pub(request.id.uuidString()),
                  logging::pub(fixed(seconds(clock.now() - start))));
  }
  return loaded_->guidedModel;
}

Outcome OrletMLXBackend::generateOutcome(ModelContext& context, const OrletLLMRequest& request,
                                         const RequestLimits& limits,
                                         const std::shared_ptr<const GuidedModel>& guidedModel,
                                         const Progress& progress, std::stop_token token) {
  const LMInput input = chatInput(context, request.systemPrompt, request.userPrompt);
  const auto promptTokens = static_cast<std::int64_t>(input.text.tokens.size());
  if (limits.maxPromptTokens && promptTokens > *limits.maxPromptTokens)
    throw OrletLLMFailure::promptTooLong(promptTokens, *limits.maxPromptTokens);
  progress(Stage::reading(0, promptTokens));

  const PrefillParameters prefill{
      .stepSize = limits.prefillStepSize.value_or(kDefaultPrefillStepSize),
      .chunking = PrefillParameters::Chunking::balanced,
      .progress = [progress](int processed,
                             int total) { progress(Stage::reading(processed, total)); },
      .cancellation = token};
  if (request.jsonSchema && guidedModel) {
    return generateGuided(context, *guidedModel, input,
                          {.jsonSchema = *request.jsonSchema,
                           .maxOutputTokens = request.limits.maxOutputTokens,
                           .promptTokens = promptTokens,
                           .prefill = prefill},
                          progress, token);
  }

  auto running = generateTask(
      input, std::nullopt, std::nullopt,
      freeGenerationParameters(limits.maxOutputTokens, prefill, samplingSeed_), context);
  // The answer goes out once the generation's worker has ended, so a cancelled request leaves no
  // model step running behind it (beside the next request, or a process that exits).
  const struct WorkerEnded {
    GenerationStreamTask<Generation>& running;
    ~WorkerEnded() {
      running.stream.cancel();
      running.task.wait();
    }
  } workerEnded{running};
  return consumeFreeGeneration(running.stream, promptTokens, request.limits.maxOutputTokens,
                               progress, token);
}

}  // namespace engine
