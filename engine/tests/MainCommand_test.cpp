// The shipped executables: the command-line client starts the service with the engine backend
// on demand, prints the answer of the real model, and the service ends after a shutdown.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// One run of the client: its arguments (after --no-progress), and the folder it runs in (the
// runtime folder when empty).
struct ClientRun {
  std::string arguments;
  fs::path directory = {};
};

// Runs the client once per run, one after the other, against the one service the first starts
// from a runtime folder of its own, shuts the service down, and returns what each run printed
// (empty for a run that failed).
std::vector<std::string> printedByTheShippedClient(const std::vector<ClientRun>& runs) {
  // The service the client starts is reparented to this process, which reaps it.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test_support::TempFolder runtime;
  ::setenv(transport::kRuntimeDirectoryVariable, runtime.path().c_str(), 1);
  ::setenv(transport::kServiceExecutableVariable, SERVICE_PATH, 1);
  // The service the client starts draws from a fixed seed, so the answer is the same every run.
  ::setenv(kSamplingSeedVariable, "7", 1);
  const fs::path output = runtime.path() / "answer";

  std::vector<std::string> printed;
  for (const auto& run : runs) {
    const fs::path directory = run.directory.empty() ? runtime.path() : run.directory;
    const std::string command = "cd " + quoted(directory.string()) + " && " + quoted(CLIENT_PATH) +
                                " --no-progress " + run.arguments + " > " + quoted(output.string());
    const int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(succeeded) << status << ": " << text.str();
    printed.push_back(succeeded ? text.str() : std::string());
  }

  EXPECT_EQ(std::system((quoted(CLIENT_PATH) + " shutdown").c_str()), 0);
  int serviceStatus = 0;
  EXPECT_GT(::waitpid(-1, &serviceStatus, 0), 0);
  EXPECT_TRUE(WIFEXITED(serviceStatus) && WEXITSTATUS(serviceStatus) == 0) << serviceStatus;
  return printed;
}

std::string printedByTheShippedClient(const std::string& arguments) {
  return printedByTheShippedClient(std::vector<ClientRun>{{arguments}}).front();
}

// The same with --json: the responses.
std::vector<service::OrletLLMResponse> answersOfTheShippedService(std::vector<ClientRun> runs) {
  for (auto& run : runs) run.arguments = "--json " + run.arguments;
  std::vector<service::OrletLLMResponse> responses;
  for (const auto& printed : printedByTheShippedClient(runs)) {
    responses.push_back(printed.empty()
                            ? service::OrletLLMResponse{}
                            : service::OrletLLMWire::decode<service::OrletLLMResponse>(printed));
  }
  return responses;
}

service::OrletLLMResponse answerOfTheShippedService(const std::string& arguments) {
  return answersOfTheShippedService({{arguments}}).front();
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

// The folder the service has loaded, named another way (with a trailing slash, from its parent
// folder, through a link): the same model, answered without loading it again.
TEST(MainCommand, TheLoadedFolderNamedAnotherWayIsNotLoadedAgain) {
  const fs::path model = kModelFixtureDir;
  if (!fs::exists(model / "config.json"))
    GTEST_SKIP() << "the model folder of setup is not at " << model;
  test_support::TempFolder links;
  fs::create_directory_symlink(model, links.path() / "model");
  const std::string prompt =
      " --system 'Answer with one word.' --user 'What is the capital of France?'"
      " --max-output-tokens 48";
  const std::vector<ClientRun> runs = {
      {"--model " + quoted(model.string()) + prompt},
      {"--model " + quoted(model.string() + "/") + prompt},
      {"--model " + quoted("./" + model.filename().string()) + prompt, model.parent_path()},
      {"--model " + quoted((links.path() / "model").string()) + prompt},
  };
  const auto responses = answersOfTheShippedService(runs);
  ASSERT_EQ(responses.size(), runs.size());
  EXPECT_GT(responses[0].loadSeconds, 0);
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_FALSE(responses[i].text.empty()) << runs[i].arguments;
    EXPECT_EQ(responses[i].loadSeconds, 0) << runs[i].arguments;
  }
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
