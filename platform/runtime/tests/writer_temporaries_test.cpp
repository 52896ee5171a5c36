#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/WriterTemporaries.h"
#include "test-support/EndedProcess.h"
#include "test-support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

std::string withPid(long pid, const std::string& prefix, const std::string& suffix) {
  auto name = runtime::writerTemporaryName(prefix, suffix);
  const auto own = std::to_string(::getpid());
  return prefix + std::to_string(pid) + name.substr(prefix.size() + own.size());
}

std::set<std::string> names(const std::vector<fs::path>& paths) {
  std::set<std::string> out;
  for (const auto& path : paths) out.insert(path.filename().string());
  return out;
}

TEST(WriterTemporaries, NamesCarryTheWriterAndDiffer) {
  const auto a = runtime::writerTemporaryName(".x.", ".part");
  const auto b = runtime::writerTemporaryName(".x.", ".part");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(".x." + std::to_string(::getpid()) + ".")) << a;
  EXPECT_TRUE(a.ends_with(".part")) << a;
}

TEST(WriterTemporaries, OnlyTemporariesOfEndedWritersAreAbandoned) {
  const long ended = test_support::endedProcess();
  ASSERT_GT(ended, 0);
  ASSERT_FALSE(runtime::processRuns(ended));
  test_support::TempFolder folder;
  const std::vector<std::string> entries = {
      withPid(ended, ".a.", ".part"),                // abandoned
      withPid(::getpid(), ".a.", ".part"),           // this process writes it
      withPid(::getppid(), ".a.", ".part"),          // another running process writes it
      withPid(ended, ".a.", ".other"),               // another suffix
      withPid(ended, ".b.", ".part"),                // another prefix
      withPid(ended, ".a.1.", ".part"),              // a temporary of ".a.1", not of ".a"
      ".a." + std::to_string(ended) + ".part",       // no count and salt
      ".a." + std::to_string(ended) + ".0.12.part",  // a short salt
      withPid(ended, ".a.", ".part") + ".part",      // more after the suffix
  };
  for (const auto& name : entries) folder.write(name, "x");
  const auto directory = withPid(ended, ".a.", "");
  fs::create_directory(folder.path() / directory);
  EXPECT_EQ(names(runtime::abandonedWriterTemporaries(folder.path(), ".a.", ".part")),
            std::set<std::string>{entries[0]});
  EXPECT_EQ(names(runtime::abandonedWriterTemporaries(folder.path(), ".a.", "")),
            std::set<std::string>{directory});
  EXPECT_TRUE(runtime::abandonedWriterTemporaries(folder.path() / "missing", ".a.", "").empty());
}

TEST(WriterTemporaries, RunningProcesses) {
  EXPECT_TRUE(runtime::processRuns(::getpid()));
  EXPECT_TRUE(runtime::processRuns(1));  // another user's process
  EXPECT_FALSE(runtime::processRuns(0));
  EXPECT_FALSE(runtime::processRuns(-1));
}

}  // namespace
