#include "engine/OrletMLXBackend.h"

#include <mlx/memory.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "VantrelCommon/generate/Evaluate.h"
#include "VantrelCommon/generate/memory/BufferCache.h"
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "engine/ChatInput.h"
#include "engine/ContextLength.h"
#include "engine/FreeGeneration.h"
#include "engine/GuidedPath.h"
#include "engine/OutOfThreads.h"
#include "engine/TransformersTokenizerLoader.h"
#include "guided-generation/GrammarCompileWorker.h"
#include "json/Parse.h"
#include "logging/Logger.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/ErrorDescription.h"
#include "runtime/FreeMemory.h"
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
// How long the exit waits for grammar compilations given up on (their stop flag is raised).
constexpr auto kAbandonedCompilationWait = std::chrono::seconds(5);

const logging::Logger& logger() {
  static const logging::Logger instance(std::string(service::OrletLLMWire::serviceName), "engine");
  return instance;
}

// Hands back what a load or a request's peak freed: the framework's buffer cache and the pages
// of the C library's free heap blocks (a large tokenizer.json or configuration leaves hundreds
// of megabytes of them between the model's buffers).
void returnFreedMemory() noexcept {
  clearBufferCache(logger());
  runtime::releaseFreeMemory();
}

// The folder a model directory names, its links, "." and ".." resolved and without a trailing
// slash; none when it cannot be resolved (gone, not searchable, or a name with a NUL byte, which
// the system would read only up to that byte).
std::optional<fs::path> resolvedFolder(const std::string& directory) {
  if (directory.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  fs::path folder = fs::canonical(directory, error);
  if (error) return std::nullopt;
  return folder;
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

// The framework starts its tensor readers all at once and ends the process when one of them
// cannot start. So many threads (more than it starts, so that the slots of these, freed a
// moment after they are joined, are not all still taken) must be had at once first, or the
// backend is not made: std::system_error.
void ensureThreadsForTheReaders() {
  const unsigned count = std::max(8u, std::thread::hardware_concurrency() + 4);
  std::latch release(1);
  std::vector<std::jthread> probes;
  try {
    while (probes.size() < count) probes.emplace_back([&release] { release.wait(); });
  } catch (const std::system_error& error) {
    release.count_down();
    throw std::system_error(error.code(),
                            "not enough threads for the array framework's tensor readers");
  }
  release.count_down();
}

}  // namespace

OrletMLXBackend::OrletMLXBackend(std::optional<std::uint64_t> samplingSeed)
    : samplingSeed_(samplingSeed) {
  ensureThreadsForTheReaders();
  startTensorReaders();
}

OrletLLMResponse OrletMLXBackend::run(const OrletLLMRequest& request, const Progress& progress,
                                      std::stop_token token) try {
  const std::lock_guard oneAtATime(running_);
  auto& clock = runtime::ContinuousClock::shared();
  const auto start = clock.now();
  const RequestLimits limits = RequestLimits::validated(request.limits);

  if (!defaultMemoryLimit_) defaultMemoryLimit_ = static_cast<std::int64_t>(mx::get_memory_limit());
  mx::set_memory_limit(
      limits.memoryLimitBytes.value_or(static_cast<std::size_t>(*defaultMemoryLimit_)));

  // Also when the request fails: whatever its peak held is freed by then. (The framework's own
  // cache is cleared once the answer is made.)
  const struct PeakReturned {
    ~PeakReturned() { runtime::releaseFreeMemory(); }
  } peakReturned;
  const bool alreadyLoaded = holdsModel(request.modelDirectory);
  auto container =
      alreadyLoaded ? loaded_->container : loadModel(request.modelDirectory, progress, token);
  const double loadSeconds = alreadyLoaded ? 0 : seconds(clock.now() - start);
  // Once this request has its answer or failure (the model stays loaded either way): while the
  // answer goes out and the service waits for the next request, not beside this one's generation.
  const struct AheadOnceAnswered {
    OrletMLXBackend& backend;
    bool loadedNow;
    ~AheadOnceAnswered() {
      if (loadedNow && backend.loaded_ && !backend.loaded_->guidedModel)
        backend.buildGuidedModelAhead();
    }
  } aheadOnceAnswered{*this, !alreadyLoaded};
  const std::optional<std::int64_t> contextLength = loaded_->contextLength;

  std::shared_ptr<const GuidedModel> guidedModel;
  if (request.jsonSchema) guidedModel = this->guidedModel(*container, request);
  runtime::checkCancellation(token);
  Outcome outcome = container->perform([&](ModelContext& context) {
    return generateOutcome(context, request, limits, contextLength, guidedModel, progress, token);
  });
  if (outcome.guidedSetupSeconds) {
    logger().info("{} guided set-up={}s", logging::pub(request.id.uuidString()),
                  logging::pub(fixed(*outcome.guidedSetupSeconds)));
  }

  clearBufferCache(logger());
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
} catch (...) {
  if (auto failure = outOfThreadsFailure(std::current_exception())) throw *failure;
  throw;
}

bool OrletMLXBackend::finishBackgroundWork() noexcept {
  const auto deadline = std::chrono::steady_clock::now() + kAbandonedCompilationWait;
  try {
    const std::lock_guard nothingRuns(running_);
    if (guidedModelBuilder_.joinable()) guidedModelBuilder_.join();
    // Every thread that evaluates has a stream of its own.
    for (const mx::Stream& stream : mx::get_streams()) {
      if (stream.device == mx::Device::cpu) mx::synchronize(stream);
    }
  } catch (...) {
    // Out of threads or memory to wait with: the process ends all the same.
  }
  return GuidedGeneration::waitForCompilationsToEnd(deadline);
}

bool OrletMLXBackend::holdsModel(const std::string& directory) const {
  if (!loaded_) return false;
  if (loaded_->path == directory) return true;
  const auto folder = resolvedFolder(directory);
  return folder && loaded_->folder && *folder == *loaded_->folder;
}

std::shared_ptr<ModelContainer> OrletMLXBackend::loadModel(const std::string& directory,
                                                           const Progress& progress,
                                                           std::stop_token token) {
  // The old model goes first, so a failed switch leaves none loaded; its guided model too, when
  // one was being built ahead.
  if (guidedModelBuilder_.joinable()) guidedModelBuilder_.join();
  loaded_.reset();
  returnFreedMemory();
  // A NUL byte would cut the path short where the system reads it: no folder has that name.
  if (directory.find('\0') != std::string::npos) throw OrletLLMFailure::modelNotFound(directory);
  const fs::path folder(directory);
  const fs::path configuration = folder / "config.json";
  std::error_code error;
  const fs::file_status status = fs::status(configuration, error);
  // Not there at all, or the folder itself is not: not found. Anything else (a symlink loop, a
  // folder that cannot be searched) is there but cannot be read, and says why.
  if (status.type() == fs::file_type::not_found) throw OrletLLMFailure::modelNotFound(directory);
  if (!fs::status_known(status))
    throw OrletLLMFailure::modelUnreadable("config.json cannot be read: " + error.message());
  progress(Stage::loadingModel());
  try {
    auto container = VantrelLLM::LLMModelFactory::shared()->loadContainer(
        folder, TransformersTokenizerLoader(), token);
    const auto length = contextLength(
        json::parseJson5Ordered(json::readFile(configuration, json::ParseLimits{}.maxBytes)));
    loaded_ = Loaded{.path = directory,
                     .folder = resolvedFolder(directory),
                     .container = container,
                     .guidedModel = nullptr,
                     .contextLength = length};
  } catch (const runtime::CancellationError&) {
    throw runtime::CancellationError();
  } catch (...) {
    if (auto failure = outOfThreadsFailure(std::current_exception())) throw *failure;
    throw OrletLLMFailure::modelUnreadable(runtime::errorDescription(std::current_exception()));
  }
  returnFreedMemory();
  return loaded_->container;
}

std::shared_ptr<const GuidedModel> OrletMLXBackend::guidedModel(ModelContainer& container,
                                                                const OrletLLMRequest& request) {
  if (loaded_->guidedModel) return loaded_->guidedModel;
  auto& clock = runtime::ContinuousClock::shared();
  const auto start = clock.now();
  if (loaded_->guidedModelAhead.valid()) {
    try {
      loaded_->guidedModel = loaded_->guidedModelAhead.get();
    } catch (...) {
      // Built again below, where its error reaches this request (or, short of memory or threads
      // then, goes away).
    }
  }
  if (!loaded_->guidedModel) {
    const ModelContext context = container.perform([](ModelContext& copy) { return copy; });
    loaded_->guidedModel = makeGuidedModel(context);
  }
  logger().info("{} guided model set-up={}s", logging::pub(request.id.uuidString()),
                logging::pub(fixed(seconds(clock.now() - start))));
  return loaded_->guidedModel;
}

void OrletMLXBackend::buildGuidedModelAhead() noexcept {
  try {
    std::promise<std::shared_ptr<const GuidedModel>> built;
    auto ahead = built.get_future();
    guidedModelBuilder_ =
        std::jthread([container = loaded_->container, built = std::move(built)]() mutable {
          auto& clock = runtime::ContinuousClock::shared();
          const auto start = clock.now();
          try {
            const ModelContext context =
                container->perform([](ModelContext& copy) { return copy; });
            built.set_value(makeGuidedModel(context));
            logger().debug("guided model set-up={}s, ahead of its first request",
                           logging::pub(fixed(seconds(clock.now() - start))));
          } catch (...) {
            built.set_exception(std::current_exception());
          }
        });
    loaded_->guidedModelAhead = std::move(ahead);
  } catch (...) {
    // Short of threads or memory: the first guided request builds it.
  }
}

Outcome OrletMLXBackend::generateOutcome(ModelContext& context, const OrletLLMRequest& request,
                                         const RequestLimits& limits,
                                         std::optional<std::int64_t> contextLength,
                                         const std::shared_ptr<const GuidedModel>& guidedModel,
                                         const Progress& progress, std::stop_token token) {
  const LMInput input = chatInput(context, request.systemPrompt, request.userPrompt);
  const auto promptTokens = static_cast<std::int64_t>(input.text.tokens.size());
  std::optional<std::int64_t> promptLimit = limits.maxPromptTokens;
  if (contextLength && (!promptLimit || *contextLength < *promptLimit)) promptLimit = contextLength;
  if (promptLimit && promptTokens > *promptLimit)
    throw OrletLLMFailure::promptTooLong(promptTokens, *promptLimit);
  progress(Stage::reading(0, promptTokens));

  PrefillParameters prefill{
      .chunking = PrefillParameters::Chunking::balanced,
      .progress = [progress](int processed,
                             int total) { progress(Stage::reading(processed, total)); },
      .cancellation = token,
      .maxChunkPairs = kMaxPrefillChunkPairs};
  // A step longer than that bound allows even from the first position would be cut anyway.
  prefill.stepSize =
      std::min(limits.prefillStepSize.value_or(kDefaultPrefillStepSize), prefill.longestWithin(0));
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
