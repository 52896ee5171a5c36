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

TEST(MainCommand, TheClientStartsTheServiceWhichAnswersWithTheRealModel) {
  const fs::path model = kModelFixtureDir;
  if (!fs::exists(model / "config.json"))
    GTEST_SKIP() << "the model folder of setup is not at " << model;
  // The service the client starts is reparented to this process, which reaps it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test_support::TempFolder runtime;
  ::setenv(transport::kRuntimeDirectoryVariable, runtime.path().c_str(), 1);
  ::setenv(transport::kServiceExecutableVariable, SERVICE_PATH, 1);
  // The service the client starts draws from a fixed seed, so the answer is the same every run.
  ::setenv(kSamplingSeedVariable, "7", 1);
  const fs::path output = runtime.path() / "answer.json";

  const std::string command = quoted(CLIENT_PATH) + " --json --no-progress --model " +
                              quoted(model.string()) +
                              " --system 'Answer with one word.' --user 'What is the capital of "
                              "France?' --max-output-tokens 48 > " +
                              quoted(output.string());
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::stringstream printed;
  printed << in.rdbuf();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0) << printed.str();
  const auto response = service::OrletLLMWire::decode<service::OrletLLMResponse>(printed.str());
  EXPECT_FALSE(response.text.empty());
  EXPECT_GT(response.loadSeconds, 0);

  ASSERT_EQ(std::system((quoted(CLIENT_PATH) + " shutdown").c_str()), 0);
  int serviceStatus = 0;
  ASSERT_GT(::waitpid(-1, &serviceStatus, 0), 0);
  ASSERT_TRUE(WIFEXITED(serviceStatus));
  EXPECT_EQ(WEXITSTATUS(serviceStatus), 0);
}

}  // namespace
}  // namespace engine
