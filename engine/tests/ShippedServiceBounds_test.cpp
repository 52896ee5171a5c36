// The bounds of one request in the shipped service, started on demand by the client library
// from a runtime folder of its own and driven over its real socket: a prompt beyond the model's
// context is refused before any prefill, a long prompt prefills in chunks whose cost does not
// grow with their depth so that a cancellation deep in it is honoured, a cancellation is honoured
// inside the longest chunk a request may ask for, and the memory a large load freed goes back to
// the system.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/OrletMLXBackend.h"
#include "engine/SamplingSeed.h"
#include "service/OrletLLMFailure.h"
#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "service/OrletLLMWire.h"
#include "support/EngineService.h"
#include "support/ModelFolderVariant.h"
#include "test-support/TempFolder.h"
#include "transport/Frame.h"
#include "transport/RuntimeDirectory.h"
#include "transport/ServiceConnection.h"
#include "transport/Socket.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
using service::OrletLLMFailure;
using service::OrletLLMWire;
using Stage = service::OrletLLMProgress::Stage;

// SmolLM2's max_position_embeddings.
constexpr std::int64_t kContext = 8192;

// The shipped service, started on demand (with its CPU kernels on that many threads when
// given); told to shut down, and reaped, at the end.
class ShippedService {
 public:
  struct Answer {
    std::vector<Stage> progress;
    std::optional<service::OrletLLMResponse> response;
    std::optional<OrletLLMFailure> failure;
    bool replied = false;
  };

  explicit ShippedService(std::optional<int> kernelThreads = std::nullopt) {
    // The service the client library starts is reparented to this process, which reaps it.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ::setenv(transport::kRuntimeDirectoryVariable, runtime_.path().c_str(), 1);
    ::setenv(transport::kServiceExecutableVariable, SERVICE_PATH, 1);
    ::setenv(kSamplingSeedVariable, "7", 1);
    const char* threads = std::getenv(kThreadsVariable);
    const std::optional<std::string> before =
        threads ? std::optional<std::string>(threads) : std::nullopt;
    if (kernelThreads) ::setenv(kThreadsVariable, std::to_string(*kernelThreads).c_str(), 1);
    socket_ = transport::connectOrStartService(OrletLLMWire::serviceName, {});
    if (before) {
      ::setenv(kThreadsVariable, before->c_str(), 1);
    } else {
      ::unsetenv(kThreadsVariable);
    }
    const auto accepted = transport::readFrame(socket_.get());
    EXPECT_TRUE(accepted && std::holds_alternative<transport::AcceptedFrame>(*accepted));
    ucred peer{};
    socklen_t size = sizeof peer;
    EXPECT_EQ(::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size), 0);
    pid_ = peer.pid;
  }

  ~ShippedService() {
    transport::writeAll(socket_.get(), transport::encodeFrame(transport::ShutdownFrame{}));
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "service status " << status;
  }

  // Sends the request and reads up to its reply; onProgress sees each report as it comes.
  Answer call(const service::OrletLLMRequest& request,
              const std::function<void(const Stage&)>& onProgress = {}) {
    transport::writeAll(socket_.get(), transport::encodeFrame(transport::GenerateFrame{
                                           ++calls_, OrletLLMWire::encode(request)}));
    Answer answer;
    while (const auto frame = transport::readFrame(socket_.get())) {
      if (const auto* progress = std::get_if<transport::ProgressFrame>(&*frame)) {
        answer.progress.push_back(
            OrletLLMWire::decode<service::OrletLLMProgress>(progress->progress).stage);
        if (onProgress) onProgress(answer.progress.back());
      } else if (const auto* reply = std::get_if<transport::ReplyFrame>(&*frame)) {
        if (reply->response)
          answer.response = OrletLLMWire::decode<service::OrletLLMResponse>(*reply->response);
        if (reply->failure) answer.failure = OrletLLMWire::decode<OrletLLMFailure>(*reply->failure);
        answer.replied = true;
        break;
      }
    }
    return answer;
  }

  void cancel(const uuid::UUID& id) {
    transport::writeAll(socket_.get(),
                        transport::encodeFrame(transport::CancelFrame{id.uuidString()}));
  }

  // The service's resident memory, from its status in /proc.
  std::int64_t residentBytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    ADD_FAILURE() << "no resident size for the service";
    return 0;
  }

 private:
  static constexpr const char* kThreadsVariable = "ORLET_CPU_THREADS";

  test_support::TempFolder runtime_;
  transport::Socket socket_;
  pid_t pid_ = -1;
  std::uint64_t calls_ = 0;
};

std::string describe(const ShippedService::Answer& answer) {
  if (!answer.replied) return "no reply";
  if (answer.failure) return answer.failure->what();
  return answer.response ? "response «" + answer.response->text + "»" : "an empty reply";
}

service::OrletLLMRequest request(const std::string& folder, const std::string& user,
                                 std::optional<std::int64_t> maxPromptTokens = std::nullopt) {
  return service::OrletLLMRequest(uuid::UUID::random(), folder, testing::kShortAnswerSystem, user,
                                  std::nullopt, std::nullopt,
                                  {8, maxPromptTokens, std::nullopt, std::nullopt});
}

// About one token per word for this tokenizer.
std::string wordsOfText(int words) {
  std::string text;
  for (int i = 0; i < words; ++i) text += i % 2 ? " sea" : " sky";
  return text;
}

void expectAGoodRequestAnswered(ShippedService& service) {
  const auto answer = service.call(request(testing::realModelFolder(), testing::kShortAnswerUser));
  EXPECT_TRUE(answer.response ||
              (answer.failure && *answer.failure == OrletLLMFailure::outputIncomplete(8)))
      << describe(answer);
}

class ShippedServiceBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveRealModelFolder())
      GTEST_SKIP() << "the model folder of setup is not at " << testing::realModelFolder();
  }
};

// The model's context bounds the prompt whether or not the request gives a limit of its own: the
// smaller of the two is the limit, and the request fails before a single position is read.
TEST_F(ShippedServiceBoundsTest, APromptBeyondTheModelsContextIsRefusedBeforeAnyPrefill) {
  ShippedService service;
  const std::string longPrompt = wordsOfText(static_cast<int>(kContext) + 500);
  const struct {
    std::optional<std::int64_t> maxPromptTokens;
    std::int64_t limit;
  } cases[] = {{std::nullopt, kContext}, {1'000'000, kContext}, {100, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    const auto answer =
        service.call(request(testing::realModelFolder(), longPrompt, c.maxPromptTokens));
    ASSERT_TRUE(answer.failure) << describe(answer);
    const auto* tooLong = answer.failure->get<OrletLLMFailure::PromptTooLong>();
    ASSERT_TRUE(tooLong) << describe(answer);
    EXPECT_GT(tooLong->tokens, kContext);
    EXPECT_EQ(tooLong->limit, c.limit);
    for (const auto& stage : answer.progress)
      EXPECT_FALSE(std::holds_alternative<Stage::Reading>(stage.value)) << "a prefill began";
  }
  expectAGoodRequestAnswered(service);
}

// Every chunk of a long prompt attends at most the backend's bound of query-key pairs, however
// deep it lies, and a cancellation that arrives deep in the prompt ends the request as cancelled,
// with the service still there to answer the next one.
TEST_F(ShippedServiceBoundsTest, DeepChunksStayWithinTheirCostAndACancelDeepInAPromptIsHonoured) {
  ShippedService service;
  const auto deep = request(testing::realModelFolder(), wordsOfText(6000));
  std::int64_t before = 0;
  bool cancelled = false;
  const auto answer = service.call(deep, [&](const Stage& stage) {
    const auto* reading = std::get_if<Stage::Reading>(&stage.value);
    if (!reading || reading->processed == 0) return;
    const std::int64_t length = reading->processed - before;
    EXPECT_LE(length * reading->processed, OrletMLXBackend::kMaxPrefillChunkPairs)
        << "the chunk " << before << ".." << reading->processed;
    before = reading->processed;
    if (!cancelled && reading->processed >= reading->total * 3 / 4) {
      service.cancel(deep.id);
      cancelled = true;
    }
  });
  EXPECT_TRUE(cancelled) << "the prefill never got deep";
  ASSERT_TRUE(answer.failure) << describe(answer);
  EXPECT_EQ(*answer.failure, OrletLLMFailure::cancelled());
  expectAGoodRequestAnswered(service);
}

// On one thread, with the largest step a request may give, the first chunk of a long prompt (or
// the whole prompt when it is no longer than the step) takes seconds to read: a cancel sent as
// soon as the prompt is being read ends the request inside that chunk, so no report says any of
// it was read. Waiting for the chunk's end kept a cancelled request running for as long as the
// chunk took, close to the time after which the service gives up on it and ends.
TEST_F(ShippedServiceBoundsTest, ACancelAtOneThreadIsHonouredInsideTheLongestChunk) {
  ShippedService service(1);
  const struct {
    const char* prompt;
    int words;
  } cases[] = {{"shorter than the step, read in one pass", 2600},
               {"read in two chunks, the first the longest a chunk may be", 5600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    auto longRequest = request(testing::realModelFolder(), wordsOfText(c.words));
    longRequest.limits.prefillStepSize = std::numeric_limits<std::int64_t>::max();
    bool cancelled = false;
    std::optional<std::int64_t> readAfterTheCancel;
    const auto answer = service.call(longRequest, [&](const Stage& stage) {
      const auto* reading = std::get_if<Stage::Reading>(&stage.value);
      if (!reading) return;
      if (!cancelled) {
        service.cancel(longRequest.id);
        cancelled = true;
      } else if (reading->processed > 0 && !readAfterTheCancel) {
        readAfterTheCancel = reading->processed;
      }
    });
    EXPECT_TRUE(cancelled) << "the prompt was never read";
    ASSERT_TRUE(answer.failure) << describe(answer);
    EXPECT_EQ(*answer.failure, OrletLLMFailure::cancelled());
    EXPECT_FALSE(readAfterTheCancel) << "read up to " << *readAfterTheCancel << " after the cancel";
  }
  expectAGoodRequestAnswered(service);
}

// A folder whose tokenizer.json holds tens of megabytes more than the tokenizer needs: the
// document it parses into takes many times that while the model loads, and is freed after.
TEST_F(ShippedServiceBoundsTest, TheMemoryALargeLoadFreedGoesBackToTheSystem) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks in its quarantine and hands "
                    "no pages back on a trim";
  }
  auto tokenizer = testing::realModelFile("tokenizer.json");
  // Small objects and strings, as a vocabulary's are: many small blocks of the C library's heap.
  nlohmann::ordered_json unused = nlohmann::ordered_json::array();
  for (int i = 0; i < 800'000; ++i)
    unused.push_back({{"id", i}, {"text", "a piece of text " + std::to_string(i)}});
  tokenizer["unused"] = std::move(unused);
  const testing::ModelFolderVariant large({{"tokenizer.json", tokenizer}});
  ASSERT_LT(fs::file_size(fs::path(large.path()) / "tokenizer.json"), 64u << 20);

  ShippedService service;
  expectAGoodRequestAnswered(service);
  const std::int64_t plain = service.residentBytes();
  const auto answer = service.call(request(large.path(), testing::kShortAnswerUser));
  EXPECT_TRUE(answer.response ||
              (answer.failure && *answer.failure == OrletLLMFailure::outputIncomplete(8)))
      << describe(answer);
  // The same model again, now from the large folder: what it holds beyond the first load is
  // what the load kept of its freed document (over 300 MB when nothing goes back, some tens of
  // MB when it does).
  EXPECT_LT(service.residentBytes() - plain, std::int64_t{150} << 20)
      << "before " << plain << " bytes";
}

}  // namespace
}  // namespace engine
