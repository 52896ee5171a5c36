/*
 * Exercises the command-line client in pieces and then as a whole. Argument parsing, answer
 * printing, exit statuses and progress lines are called directly with literal inputs, so those
 * tests need no service. The last of the file's concerns, input files that cannot be read, goes
 * through runClient itself, with a hand-built argv and environment variables that lead to no
 * running service, and is judged by the captured stderr text and the returned status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/AnswerText.h"
#include "client/ClientOptions.h"
#include "client/ExitStatus.h"
#include "client/ProgressDisplay.h"
#include "client/RunClient.h"
#include "test-support/TempFolder.h"
#include "transport/RuntimeDirectory.h"
#include "transport/ServiceConnection.h"

namespace client {
namespace {

TEST(ClientOptionsTest, ParsesARequest) {
  const auto options =
      parseOptions({"--model", "/m", "--user", "hi", "--system", "s", "--language", "de",
                    "--schema", "schema.json", "--max-output-tokens", "64", "--max-prompt-tokens",
                    "100", "--prefill-step", "256", "--memory-limit", "1000", "--json"});
  // No argument names this mode: a command line without shutdown or --raw is taken as a request to
  // generate.
  EXPECT_EQ(options.mode, ClientOptions::Mode::generate);
  EXPECT_EQ(options.modelDirectory, "/m");
  EXPECT_EQ(options.userPrompt, "hi");
  EXPECT_EQ(options.language, "de");
  EXPECT_EQ(options.schemaFile, "schema.json");
  EXPECT_EQ(options.maxOutputTokens, 64);
  EXPECT_EQ(options.maxPromptTokens, 100);
  EXPECT_EQ(options.prefillStepSize, 256);
  EXPECT_EQ(options.memoryLimitBytes, 1000);
  EXPECT_TRUE(options.printJSON);
  EXPECT_EQ(parseOptions({"shutdown"}).mode, ClientOptions::Mode::shutdown);
  const auto raw = parseOptions({"--raw", "request.json"});
  EXPECT_EQ(raw.mode, ClientOptions::Mode::raw);
  EXPECT_EQ(raw.rawFile, "request.json");
  // A relative folder is sent from the client's directory; an absolute one as it is written.
  EXPECT_EQ(parseOptions({"--model", "models/m", "--user", "u"}).modelDirectory,
            (std::filesystem::current_path() / "models/m").string());
  // The trailing slash survives, so an absolute path is not normalized on its way into the
  // options.
  EXPECT_EQ(parseOptions({"--model", "/m/", "--user", "u"}).modelDirectory, "/m/");
}

TEST(AnswerTextTest, AStringUnderASchemaPrintsAsItsText) {
  // A complete JSON string under a schema loses its quotes and has its escapes decoded, so the two
  // characters \n become a line break. An object, a string that lacks its closing quote, and
  // quoted text given without a schema come back unchanged.
  const struct {
    const char* text;
    bool underSchema;
    const char* printed;
  } cases[] = {
      {R"("The capital of France is Paris.")", true, "The capital of France is Paris."},
      {R"("Say \"hi\".\n")", true, "Say \"hi\".\n"},
      {R"({"city": "Paris"})", true, R"({"city": "Paris"})"},
      {R"("unterminated)", true, R"("unterminated)"},
      {R"("A free answer in quotes.")", false, R"("A free answer in quotes.")"},
  };
  for (const auto& c : cases) EXPECT_EQ(answerText(c.text, c.underSchema), c.printed) << c.text;
}

TEST(ClientOptionsTest, RefusesBadCommandLines) {
  // Messages are compared whole, so the wording and the quoted value are part of the contract. The
  // value 12x starts with a valid number and must still be refused, which a parser that stops at
  // the first non-digit would miss.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--model", "/m"}, "--model and --user are required"},
      {{"--model", "/m", "--user"}, "--user needs a value"},
      {{"--model", "/m", "--user", "u", "--max-output-tokens", "-1"},
       "--max-output-tokens needs a non-negative integer, not \"-1\""},
      {{"--model", "/m", "--user", "u", "--max-output-tokens", "12x"},
       "--max-output-tokens needs a non-negative integer, not \"12x\""},
      {{"--model", "/m", "--user", "u", "--bogus"}, "unknown argument \"--bogus\""},
      {{"shutdown", "--json"}, "shutdown takes no options"},
  };
  for (const auto& [arguments, message] : cases) {
    try {
      parseOptions(arguments);
      // Reached only when parseOptions accepts the bad command line; without it such a row would
      // pass unnoticed.
      ADD_FAILURE() << message;
    } catch (const UsageError& error) {
      EXPECT_EQ(error.what(), message);
    }
  }
}

TEST(ExitStatusTest, OneStatusPerFailureCase) {
  using F = service::OrletLLMFailure;
  // The statuses are written as plain numbers, so renumbering one of them fails here.
  EXPECT_EQ(exitStatus(F::modelNotFound("/m")), 10);
  EXPECT_EQ(exitStatus(F::cancelled()), 15);
  EXPECT_EQ(exitStatus(F::serviceRestarting()), 18);
  EXPECT_EQ(exitStatus(F::engine("x")), 22);
  // Keeps the engine status, the highest one checked here, below kExitUsage, so the two cannot be
  // confused.
  EXPECT_LT(exitStatus(F::engine("x")), kExitUsage);
}

// A file named for the request that cannot be read ends the client before it calls the service,
// saying why: a folder opens like a file and would otherwise be sent as an empty schema.
TEST(RunClientTest, AFileThatCannotBeReadIsNamedWithTheReason) {
  test_support::TempFolder folder;
  // Should the client call the service after all, none answers there.
  ::setenv(transport::kRuntimeDirectoryVariable, folder.path().c_str(), 1);
  ::setenv(transport::kServiceExecutableVariable, "/nonexistent", 1);
  // The temporary folder serves both cases: a name never created in it gives the missing file, and
  // the folder itself gives a path that exists but cannot be read as a file.
  const std::string missing = (folder.path() / "missing.json").string();
  const std::string here = folder.path().string();
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--model", "/m", "--user", "u", "--schema", here},
       "orlet-llm: cannot read " + here + ": Is a directory\n"},
      {{"--model", "/m", "--user", "u", "--schema", missing},
       "orlet-llm: cannot read " + missing + ": No such file or directory\n"},
      {{"--raw", here}, "orlet-llm: cannot read " + here + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    // The pointers refer to strings owned by the table, which outlives the call. No null pointer
    // ends the array, so runClient has to go by the count it is given.
    std::vector<char*> argv{const_cast<char*>("orlet-llm")};
    for (const auto& argument : c.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    ::testing::internal::CaptureStderr();
    const int status = runClient(static_cast<int>(argv.size()), argv.data());
    // Reading the captured text also ends the capture, which lets the next round start a new one.
    // The exact match rules out further output on stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(status, kExitNoInput) << c.message;
  }
}

TEST(ProgressDisplayTest, Lines) {
  using Stage = service::OrletLLMProgress::Stage;
  EXPECT_EQ(ProgressDisplay::line(Stage::loadingModel()), "loading model…");
  // The bar has 30 cells: 1 of 2 fills 15 of them and shows 50%.
  EXPECT_EQ(ProgressDisplay::line(Stage::reading(1, 2)),
            "reading [###############...............] 50%");
  // A total of zero must give an empty bar at 0% instead of dividing by it.
  EXPECT_EQ(ProgressDisplay::line(Stage::reading(5, 0)),
            "reading [..............................] 0%");
  EXPECT_EQ(ProgressDisplay::line(Stage::writing(48)), "writing: 48");
}

}  // namespace
}  // namespace client
