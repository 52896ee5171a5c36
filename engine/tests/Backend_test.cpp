// The engine backend behind the service's real socket, called as the client application calls
// it, with the real SmolLM2 folder. Sampling is not seeded, so the prompts are ones this model
// answers in a few tokens and the assertions hold for any sampled text.
#include <gtest/gtest.h>
#include <mlx/memory.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>

#include "TestPaths.h"
#include "engine/TransformersTokenizerLoader.h"
#include "logging/LogOutput.h"
#include "service/OrletLLMWire.h"
#include "support/EngineService.h"
#include "support/ModelFolderVariant.h"
#include "test-support/FailingCacheClears.h"
#include "test-support/TempFolder.h"

namespace engine {
namespace {

namespace mx = mlx::core;
using service::OrletLLMFailure;
using service::OrletLLMLimits;
using Stage = service::OrletLLMProgress::Stage;
using testing::EngineService;
using testing::ModelFolderVariant;
using testing::realModelFile;

using testing::describe;
using testing::isEngineFailureWith;
using testing::kShortAnswerUser;
using testing::loadedAModel;
using testing::maxOutput;
using testing::promptTokensOf;
using testing::request;

const std::string& kModel = testing::realModelFolder();

// The backend's log lines: subsystem the service's name, category "engine".
class EngineLog {
 public:
  EngineLog()
      : sink_([this](const logging::LogRecord& record) {
          if (record.subsystem != service::OrletLLMWire::serviceName || record.category != "engine")
            return;
          std::lock_guard lock(mutex_);
          lines_.push_back(record);
        }) {}
  std::vector<logging::LogRecord> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<logging::LogRecord> lines_;
  logging::ScopedTestSink sink_;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveRealModelFolder())
      GTEST_SKIP() << "the model folder of setup is not at " << kModel;
  }

  EngineLog log;
  EngineService service;
};

TEST_F(BackendTest, AColdRequestReportsLoadingThenReadingThenWritingAndALengthStopIsIncomplete) {
  OrletLLMLimits limits = maxOutput(20);
  limits.prefillStepSize = 8;
  const auto answer = service.call(request(kModel, limits, std::nullopt, "You are a storyteller.",
                                           "Tell me a long story about a dragon."));
  ASSERT_TRUE(answer.failure) << describe(answer);
  EXPECT_EQ(*answer.failure, OrletLLMFailure::outputIncomplete(20));

  const auto& progress = answer.progress;
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress[0], Stage::loadingModel());
  const std::int64_t n = promptTokensOf(answer);
  ASSERT_GT(n, 16);
  EXPECT_EQ(progress[1], Stage::reading(0, n));
  // The prefill's own reports in steps of at most 8, then the whole prompt once the first piece
  // arrived, then one writing report for the 16th piece.
  std::size_t i = 2;
  std::int64_t processed = 0;
  for (; i < progress.size(); ++i) {
    auto* reading = std::get_if<Stage::Reading>(&progress[i].value);
    if (!reading) break;
    EXPECT_EQ(reading->total, n);
    EXPECT_GE(reading->processed, processed);
    EXPECT_LE(reading->processed - processed, 8);
    processed = reading->processed;
  }
  EXPECT_GE(i, 5u) << "the prefill reported fewer than two chunks";
  EXPECT_EQ(progress[i - 1], Stage::reading(n, n));
  EXPECT_EQ(std::vector<Stage>(progress.begin() + static_cast<std::ptrdiff_t>(i), progress.end()),
            std::vector<Stage>{Stage::writing(16)});
  EXPECT_TRUE(log.lines().empty()) << "a failure is not logged";
}

TEST_F(BackendTest, AFolderIsLoadedOnceAndAMissingOneDropsTheLoadedModel) {
  test_support::TempFolder empty;
  const std::string missing = empty.path().string() + "/./";
  const std::string link = (empty.path() / "link").string();
  std::filesystem::create_directory_symlink(kModel, link);
  struct Step {
    std::string folder;
    std::optional<std::string> language;
    bool loads;
  };
  const Step steps[] = {
      {kModel, "de", true},
      {kModel, std::nullopt, false},
      // Other spellings of the same folder and a link to it are the same model.
      {kModel + "/", std::nullopt, false},
      {(std::filesystem::path(kModel) / ".." / std::filesystem::path(kModel).filename()).string(),
       std::nullopt, false},
      {link, std::nullopt, false},
      {missing, "fr", false},
      {kModel, std::nullopt, true},
  };
  std::vector<service::OrletLLMResponse> responses;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.folder);
    const auto answer = service.call(request(step.folder, maxOutput(48), step.language));
    EXPECT_EQ(loadedAModel(answer), step.loads);
    if (step.folder == missing) {
      ASSERT_TRUE(answer.failure);
      EXPECT_EQ(*answer.failure, OrletLLMFailure::modelNotFound(missing));
      EXPECT_TRUE(answer.progress.empty());
      continue;
    }
    ASSERT_TRUE(answer.response) << describe(answer);
    const auto& response = *answer.response;
    EXPECT_EQ(response.language, step.language);
    EXPECT_EQ(response.loadSeconds > 0, step.loads) << response.loadSeconds;
    EXPECT_GT(response.promptTokens, 0);
    EXPECT_GT(response.outputTokens, 0);
    EXPECT_FALSE(response.text.empty());
    if (!responses.empty()) {
      EXPECT_GE(response.peakMemoryBytes, responses.back().peakMemoryBytes);
    }
    responses.push_back(response);
  }

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), responses.size()) << "one line per response, none for the failure";
  const std::regex shape(R"(([0-9A-F-]{36}) lang=(\S+) prompt=(\d+) out=(\d+) load=(\d+\.\d{6})s )"
                         R"(read=(\d+\.\d{6})s write=(\d+\.\d{6})s peak=(\d+))");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].message);
    const auto& response = responses[i];
    EXPECT_EQ(lines[i].level, logging::Level::info);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i].message, match, shape));
    EXPECT_EQ(match[1], response.id.uuidString());
    EXPECT_EQ(match[2], response.language.value_or("-"));
    EXPECT_EQ(match[3], std::to_string(response.promptTokens));
    EXPECT_EQ(match[4], std::to_string(response.outputTokens));
    EXPECT_NEAR(std::stod(match[5]), response.loadSeconds, 1e-6);
    EXPECT_NEAR(std::stod(match[6]), response.promptSeconds, 1e-6);
    EXPECT_NEAR(std::stod(match[7]), response.generateSeconds, 1e-6);
    EXPECT_EQ(match[8], std::to_string(response.peakMemoryBytes));
  }
}

// Clearing the buffer cache fails (out of threads) both times a load clears it, before and after
// it: the load is a load all the same, the request is answered, and the model's guided set-up
// is built ahead of its first guided request as after any load.
TEST_F(BackendTest, ALoadWhoseCacheCannotBeClearedIsALoadAndItsGuidedSetUpIsBuiltAhead) {
  const logging::Level level = logging::minimumLevel();
  logging::setMinimumLevel(logging::Level::debug);
  test_support::failingCacheClears = 2;
  const auto first = service.call(request(kModel, maxOutput(4)));
  EXPECT_EQ(test_support::failingCacheClears, 0);
  test_support::failingCacheClears = 0;
  EXPECT_TRUE(loadedAModel(first));
  EXPECT_TRUE(first.response || first.failure == OrletLLMFailure::outputIncomplete(4))
      << describe(first);

  const auto guided =
      service.call(request(kModel, maxOutput(32), std::nullopt, "You answer with JSON.",
                           "Alice is 31 years old.", R"({"type": "object"})"));
  logging::setMinimumLevel(level);
  EXPECT_FALSE(loadedAModel(guided));
  EXPECT_TRUE(guided.response || guided.failure == OrletLLMFailure::outputIncomplete(32))
      << describe(guided);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const logging::LogRecord& line) {
    return line.message.find("ahead of its first request") != std::string::npos;
  })) << "the guided set-up was not built ahead";
}

TEST_F(BackendTest, APromptOfExactlyTheLimitPassesAndOneTokenMoreFails) {
  OrletLLMLimits limits = maxOutput(1);
  limits.maxPromptTokens = 1;
  const auto first = service.call(request(kModel, limits));
  ASSERT_TRUE(first.failure) << describe(first);
  ASSERT_TRUE(first.failure->is<OrletLLMFailure::PromptTooLong>()) << first.failure->what();
  const std::int64_t n = first.failure->get<OrletLLMFailure::PromptTooLong>()->tokens;
  EXPECT_EQ(first.progress, std::vector<Stage>{Stage::loadingModel()});

  limits.maxPromptTokens = n - 1;
  const auto below = service.call(request(kModel, limits));
  ASSERT_TRUE(below.failure) << describe(below);
  EXPECT_EQ(*below.failure, OrletLLMFailure::promptTooLong(n, n - 1));
  EXPECT_TRUE(below.progress.empty());

  limits.maxPromptTokens = n;
  const auto exact = service.call(request(kModel, limits));
  ASSERT_FALSE(exact.progress.empty());
  EXPECT_EQ(exact.progress.front(), Stage::reading(0, n));
  // One token of output: a stop by length, unless that token ended the answer.
  if (exact.failure) {
    EXPECT_EQ(*exact.failure, OrletLLMFailure::outputIncomplete(1));
  }
}

TEST_F(BackendTest, ACancelledRequestEndsSoonWithCancelledAndTheModelStaysLoaded) {
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      service.call(request(kModel, maxOutput(400), std::nullopt, "You are a storyteller.",
                           "Tell me a long story about a dragon."),
                   Stage::writing(16));
  ASSERT_TRUE(answer.failure) << describe(answer);
  EXPECT_EQ(*answer.failure, OrletLLMFailure::cancelled());
  // The stream ends at the next piece after the cancel arrived.
  const auto* last = std::get_if<Stage::Writing>(&answer.progress.back().value);
  ASSERT_NE(last, nullptr);
  EXPECT_LE(last->tokens, 32);
  // Far less than the 400 tokens asked for would take; the loop stops after its next token.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(log.lines().empty());

  // A failure after the model step keeps the model: no loading for the next request.
  OrletLLMLimits limits = maxOutput(1);
  limits.maxPromptTokens = 1;
  const auto next = service.call(request(kModel, limits));
  ASSERT_TRUE(next.failure) << describe(next);
  EXPECT_TRUE(next.failure->is<OrletLLMFailure::PromptTooLong>());
  EXPECT_TRUE(next.progress.empty());
}

TEST_F(BackendTest, LimitsBelowOneAreRefusedBeforeAnythingHappens) {
  const std::size_t memoryLimit = mx::get_memory_limit();
  struct Case {
    OrletLLMLimits limits;
    std::string detail;
  };
  const Case cases[] = {
      {{0, std::nullopt, std::nullopt, std::nullopt}, "maxOutputTokens must be at least 1, got 0"},
      {{-5, std::nullopt, std::nullopt, std::nullopt},
       "maxOutputTokens must be at least 1, got -5"},
      {{8, 0, std::nullopt, std::nullopt}, "maxPromptTokens must be at least 1, got 0"},
      {{8, std::nullopt, 0, std::nullopt}, "prefillStepSize must be at least 1, got 0"},
      {{8, std::nullopt, std::nullopt, 0}, "memoryLimitBytes must be at least 1, got 0"},
      {{8, std::nullopt, std::nullopt, -1}, "memoryLimitBytes must be at least 1, got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const auto answer = service.call(request(kModel, c.limits));
    ASSERT_TRUE(answer.failure) << describe(answer);
    EXPECT_EQ(*answer.failure, OrletLLMFailure::engine("invalid limits: " + c.detail));
    EXPECT_TRUE(answer.progress.empty());
    EXPECT_EQ(mx::get_memory_limit(), memoryLimit);
  }
}

// Without the check the system would read the folder's name only up to the NUL byte, and find
// the real folder there.
TEST(BackendModelFolder, ANameWithANulByteIsNotFound) {
  EngineService service;
  test_support::TempFolder folder;
  folder.write("config.json", "{}");
  const std::string name = folder.path().string() + std::string("\0/elsewhere", 11);
  const auto answer = service.call(request(name, maxOutput(8)));
  ASSERT_TRUE(answer.failure) << describe(answer);
  EXPECT_EQ(*answer.failure, OrletLLMFailure::modelNotFound(name));
  EXPECT_TRUE(answer.progress.empty());
}

// No model is needed: the limit is set before the model folder is looked at.
TEST(BackendMemoryLimit, TheRequestsLimitOrElseTheOneFoundAtTheFirstRequest) {
  EngineService service;
  test_support::TempFolder empty;
  const std::size_t initial = mx::get_memory_limit();
  const std::size_t requested = std::size_t{3} << 30;
  OrletLLMLimits limits = maxOutput(8);
  limits.memoryLimitBytes = static_cast<std::int64_t>(requested);
  const auto first = service.call(request(empty.path().string(), limits));
  ASSERT_TRUE(first.failure);
  EXPECT_TRUE(first.failure->is<OrletLLMFailure::ModelNotFound>());
  EXPECT_EQ(mx::get_memory_limit(), requested);

  // Someone else moving the limit does not change what a request without one restores.
  mx::set_memory_limit(requested / 2);
  service.call(request(empty.path().string(), maxOutput(8)));
  EXPECT_EQ(mx::get_memory_limit(), initial);
  mx::set_memory_limit(initial);
}

TEST_F(BackendTest, AFolderWithoutAChatTemplateIsPromptedWithPlainText) {
  auto configuration = realModelFile("tokenizer_config.json");
  configuration.erase("chat_template");
  const ModelFolderVariant variant({{"tokenizer_config.json", configuration}});
  const auto answer = service.call(request(variant.path(), maxOutput(1)));
  const auto tokenizer = TransformersTokenizerLoader().load(variant.path());
  const VantrelCommon::Tokenizer& t = *tokenizer;
  // Llama leaves the system message out where the template cannot render one, so the plain
  // text is the user's alone.
  EXPECT_EQ(promptTokensOf(answer), static_cast<std::int64_t>(t.encode(kShortAnswerUser).size()));
  if (answer.failure) {
    EXPECT_EQ(*answer.failure, OrletLLMFailure::outputIncomplete(1));
  }
}

TEST_F(BackendTest, AChatTemplateThatFailsFailsTheRequestWithItsError) {
  auto configuration = realModelFile("tokenizer_config.json");
  configuration["chat_template"] = "{{ raise_exception('this template takes no system role') }}";
  const ModelFolderVariant variant({{"tokenizer_config.json", configuration}});
  const auto answer = service.call(request(variant.path(), maxOutput(8)));
  EXPECT_TRUE(isEngineFailureWith(answer, "this template takes no system role"))
      << describe(answer);
  EXPECT_EQ(answer.progress, std::vector<Stage>{Stage::loadingModel()});
}

// Messages that give no token at all: the model cannot start from nothing, and the failure says
// why instead of the framework's text of its first step.
TEST_F(BackendTest, MessagesThatGiveNoTokenAreRefusedSayingWhy) {
  auto emptyTemplate = realModelFile("tokenizer_config.json");
  emptyTemplate["chat_template"] = "";
  auto noTemplate = realModelFile("tokenizer_config.json");
  noTemplate.erase("chat_template");
  const ModelFolderVariant empty({{"tokenizer_config.json", emptyTemplate}});
  const ModelFolderVariant none({{"tokenizer_config.json", noTemplate}});
  const struct {
    std::string folder;
    std::string system, user;
    OrletLLMFailure failure;
  } cases[] = {
      {empty.path(), testing::kShortAnswerSystem, kShortAnswerUser,
       OrletLLMFailure::modelUnreadable("the chat template gives an empty prompt")},
      {none.path(), "", "", OrletLLMFailure::engine("the prompt is empty")},
  };
  for (const auto& c : cases) {
    const auto answer =
        service.call(request(c.folder, maxOutput(4), std::nullopt, c.system, c.user));
    ASSERT_TRUE(answer.failure) << describe(answer);
    EXPECT_EQ(*answer.failure, c.failure) << describe(answer);
    EXPECT_EQ(answer.progress, std::vector<Stage>{Stage::loadingModel()});
  }
}

// A valid folder whose tokenizer has more ids than the model's vocabulary: the tiny Llama of the
// architecture tests (64 tokens) with the real tokenizer (49,152). The request fails naming
// the id and the size instead of reading beyond the token table, and the service goes on.
TEST_F(BackendTest, ATokenizerWithIdsBeyondTheVocabularyMakesTheModelUnreadable) {
  namespace fs = std::filesystem;
  const fs::path tiny = fs::path(kSourceDir) / "VantrelLLM/tests/fixtures/tiny-llama";
  test_support::TempFolder folder;
  for (const auto& [name, from] : {std::pair{"config.json", tiny},
                                   {"model.safetensors", tiny},
                                   {"tokenizer.json", fs::path(kModel)},
                                   {"tokenizer_config.json", fs::path(kModel)}})
    fs::create_symlink(from / name, folder.path() / name);
  const auto answer = service.call(request(folder.path().string(), maxOutput(4)));
  ASSERT_TRUE(answer.failure) << describe(answer);
  const auto* unreadable = answer.failure->get<OrletLLMFailure::ModelUnreadable>();
  ASSERT_TRUE(unreadable) << describe(answer);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      unreadable->detail, match,
      std::regex(
          R"(the tokenizer gave the token id (\d+), beyond the model's vocabulary of 64 tokens)")))
      << unreadable->detail;
  EXPECT_GE(std::stoll(match[1]), 64);
  EXPECT_TRUE(loadedAModel(answer));

  const auto next = service.call(request(kModel, maxOutput(1)));
  EXPECT_TRUE(next.response || next.failure == OrletLLMFailure::outputIncomplete(1))
      << describe(next);
}

}  // namespace
}  // namespace engine
