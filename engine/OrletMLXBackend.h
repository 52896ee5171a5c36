#pragma once

// Engine backend: the object behind the service's backend interface. It keeps one model loaded,
// applies each request's memory limit to the array framework, renders the request into chat
// input, enforces the prompt limit, generates freely or under the request's JSON schema, reports
// loading, reading and writing progress, and answers with the text, token counts, timings and
// peak memory. Not for: queueing, cancellation policy or the wire (the service host does those).

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "VantrelCommon/load/ModelContainer.h"
#include "engine/Outcome.h"
#include "engine/RequestLimits.h"
#include "service/OrletLLMBackend.h"

namespace engine {

struct GuidedModel;

// run() may be called from any thread; requests run one at a time, in the order they come in.
class OrletMLXBackend final : public service::OrletLLMBackend {
 public:
  // The most query-key pairs one prefill chunk attends (the default 2048-token step from
  // position 2048): deeper chunks are shorter, so each costs about what the first ones do, and so
  // does each of its layers, between which a cancellation is seen.
  static constexpr std::int64_t kMaxPrefillChunkPairs = std::int64_t{2048} * 4096;

  // Starts the array framework's own threads (which it cannot do without when out of threads
  // later); free generations drawn from samplingSeed, when given, so that a prompt gives the same
  // answer every time.
  explicit OrletMLXBackend(std::optional<std::uint64_t> samplingSeed = std::nullopt);

  // Throws OrletLLMFailure for what the client should see as a typed failure (modelNotFound,
  // modelUnreadable, promptTooLong, invalidSchema, outputIncomplete, cancelled, engine),
  // runtime::CancellationError once the token is stopped, and the errors of input preparation
  // and generation unchanged.
  service::OrletLLMResponse run(const service::OrletLLMRequest& request, const Progress& progress,
                                std::stop_token token) override;

  // Waits for the guided model built ahead, for the steps the framework still evaluates (a
  // generation schedules the step after its last token before it reads that token) and, for a
  // few seconds at most, for the grammar compilations given up on.
  bool finishBackgroundWork() noexcept override;

 private:
  struct Loaded {
    // The request's modelDirectory exactly as received.
    std::string path;
    // The folder it names, resolved (none when it could not be): another spelling of it, a link
    // to it or a trailing slash, is this model too.
    std::optional<std::filesystem::path> folder;
    std::shared_ptr<VantrelCommon::ModelContainer> container;
    // Built on the first request with a JSON schema for this model, or ahead of it after the
    // request that loaded the model (guidedModelAhead, until a guided request takes it).
    std::shared_ptr<const GuidedModel> guidedModel;
    std::future<std::shared_ptr<const GuidedModel>> guidedModelAhead;
    // From its configuration: a longer prompt is refused. Absent: no such bound.
    std::optional<std::int64_t> contextLength;
  };

  // Whether the directory names the loaded model's folder: the same string, or the same folder
  // once resolved.
  bool holdsModel(const std::string& directory) const;
  // Drops the loaded model, then loads the directory's.
  std::shared_ptr<VantrelCommon::ModelContainer> loadModel(const std::string& directory,
                                                           const Progress& progress,
                                                           std::stop_token token);
  // The loaded model's: the one built ahead when it was built, else built now on a copy of the
  // context (the serial access held only to take it).
  std::shared_ptr<const GuidedModel> guidedModel(VantrelCommon::ModelContainer& container,
                                                 const service::OrletLLMRequest& request);
  // Starts building the loaded model's guided model on a thread of its own, so that its first
  // request with a JSON schema finds it. Without a thread to spare, that request builds it.
  void buildGuidedModelAhead() noexcept;
  // Runs inside the container's serial access: the chat input, the prompt limit (the request's
  // or the model's context, whichever is smaller), then the guided path when there is a guided
  // model, else the free path.
  Outcome generateOutcome(VantrelCommon::ModelContext& context,
                          const service::OrletLLMRequest& request, const RequestLimits& limits,
                          std::optional<std::int64_t> contextLength,
                          const std::shared_ptr<const GuidedModel>& guidedModel,
                          const Progress& progress, std::stop_token token);

  std::optional<std::uint64_t> samplingSeed_;
  std::mutex running_;
  std::optional<Loaded> loaded_;
  // The framework's memory limit as found at the first request.
  std::optional<std::int64_t> defaultMemoryLimit_;
  // Builds guidedModelAhead; joined before another model is loaded, and first at destruction.
  std::jthread guidedModelBuilder_;
};

}  // namespace engine
