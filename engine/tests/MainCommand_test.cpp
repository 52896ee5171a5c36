// The shipped executables: the command-line client starts the service with the engine backend
// on demand, prints the answer of the real model, and the service ends after a shutdown.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestPaths.h"
#include "engine/SamplingSeed.h"
#include "service/OrletLLMResponse.h"
#include "service/OrletLLMWire.h"
#include "test-support/TempFolder.h"
#include "transport/RuntimeDirectory.h"
#include "transport/ServiceConnection.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the client with these arguments (after --no-progress) against a service it starts from a
// runtime folder of its own, shuts the service down, and returns what the client printed.
std::string printedByTheShippedClient(const std::string& arguments) {
  // The service the client starts is reparented to this process, which reaps it.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test_support::TempFolder runtime;
  ::setenv(transport::kRuntimeDirectoryVariable, runtime.path().c_str(), 1);
  ::setenv(transport::kServiceExecutableVariable, SERVICE_PATH, 1);
  // The service the client starts draws from a fixed seed, so the answer is the same every run.
  ::setenv(kSamplingSeedVariable, "7", 1);
  const fs::path output = runtime.path() / "answer";

  const std::string command =
      quoted(CLIENT_PATH) + " --no-progress " + arguments + " > " + quoted(output.string());
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream printed;
  printed << in.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << printed.str();

  EXPECT_EQ(std::system((quoted(CLIENT_PATH) + " shutdown").c_str()), 0);
  int serviceStatus = 0;
  EXPECT_GT(::waitpid(-1, &serviceStatus, 0), 0);
  EXPECT_TRUE(WIFEXITED(serviceStatus) && WEXITSTATUS(serviceStatus) == 0) << serviceStatus;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return printed.str();
}

// The same with --json: the response.
service::OrletLLMResponse answerOfTheShippedService(const std::string& arguments) {
  const std::string printed = printedByTheShippedClient("--json " + arguments);
  if (printed.empty()) return {};
  return service::OrletLLMWire::decode<service::OrletLLMResponse>(printed);
}

TEST(MainCommand, TheClientStartsTheServiceWhichAnswersWithTheRealModel) {
  const fs::path model = kModelFixtureDir;
  if (!fs::exists(model / "config.json"))
    GTEST_SKIP() << "the model folder of setup is not at " << model;
  const auto response = answerOfTheShippedService(
      "--model " + quoted(model.string()) +
      " --system 'Answer with one word.' --user 'What is the capital of France?'"
      " --max-output-tokens 48");
  EXPECT_FALSE(response.text.empty());
  EXPECT_GT(response.loadSeconds, 0);
}

// The Gemma 3 base folder never ends a turn of its own, so scripts/run asks it for one sentence
// under its schema, with no system prompt: the answer ends with the sentence, well inside the
// run's token limit, and the client prints the sentence itself, not the JSON string.
TEST(MainCommand, TheGemmaBaseFolderAnswersOneSentenceUnderTheRunScriptsSchema) {
  const fs::path model = kGemmaFixtureDir;
  if (!fs::exists(model / "config.json"))
    GTEST_SKIP() << "the Gemma 3 folder of setup is not at " << model;
  const fs::path schema = fs::path(kSourceDir) / "scripts/one-sentence.schema.json";
  const std::string arguments = "--model " + quoted(model.string()) + " --schema " +
                                quoted(schema.string()) +
                                " --user 'What is the capital of France?' --max-output-tokens 256";
  const auto response = answerOfTheShippedService(arguments);
  EXPECT_EQ(response.text, "\"The capital of France is Paris.\"");
  EXPECT_LT(response.outputTokens, 256);
  EXPECT_EQ(printedByTheShippedClient(arguments), "The capital of France is Paris.\n");
}

}  // namespace
}  // namespace engine
