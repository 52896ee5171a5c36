#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

// A held temporary is judged by its writer's hold alone: cleared once the hold can be taken, even
// when a process of the pid in its name runs (the pid was handed out again), and never while it is
// held, whatever its pid (a writer in another pid namespace). An older writer's is judged by its
// pid. Each is cleared while held by the one clearing it.
TEST(WriterTemporaries, HeldTemporariesAreClearedOnceTheirHoldCanBeTaken) {
  const long ended = test_support::endedProcess();
  ASSERT_GT(ended, 0);
  test_support::TempFolder folder;
  std::optional held = runtime::makeHeldWriterTemporaryDirectory(folder.path(), ".a.", ".part");
  const auto heldName = held->path().filename().string();
  EXPECT_TRUE(heldName.starts_with(".a." + std::to_string(::getpid()) + ".")) << heldName;
  EXPECT_TRUE(heldName.ends_with(".held.part")) << heldName;
  EXPECT_TRUE(fs::is_directory(held->path()));
  const auto unheld = withPid(::getppid(), ".a.", ".held.part");
  const auto olderEnded = withPid(ended, ".a.", ".part");
  const auto olderRunning = withPid(::getppid(), ".a.", ".part");
  for (const auto& name : {unheld, olderEnded, olderRunning}) folder.write(name, "x");

  std::set<std::string> cleared;
  const auto clear = [&](const fs::path& path) {
    cleared.insert(path.filename().string());
    EXPECT_FALSE(runtime::holdWriterEntry(path)) << "cleared without being held";
    fs::remove_all(path);
  };
  runtime::clearAbandonedWriterTemporaries(folder.path(), ".a.", ".part", clear);
  EXPECT_EQ(cleared, (std::set<std::string>{unheld, olderEnded}));
  EXPECT_FALSE(runtime::holdWriterEntry(held->path()));

  held.reset();
  cleared.clear();
  runtime::clearAbandonedWriterTemporaries(folder.path(), ".a.", ".part", clear);
  EXPECT_EQ(cleared, std::set<std::string>{heldName});
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path()))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{olderRunning});
}

// The older writers' judgement by pid never takes a held temporary.
TEST(WriterTemporaries, ThePidJudgementLeavesHeldTemporariesAlone) {
  const long ended = test_support::endedProcess();
  ASSERT_GT(ended, 0);
  test_support::TempFolder folder;
  folder.write(withPid(ended, ".a.", ".held.part"), "x");
  EXPECT_TRUE(runtime::abandonedWriterTemporaries(folder.path(), ".a.", ".part").empty());
}

TEST(WriterTemporaries, RunningProcesses) {
  EXPECT_TRUE(runtime::processRuns(::getpid()));
  EXPECT_TRUE(runtime::processRuns(1));  // another user's process
  EXPECT_FALSE(runtime::processRuns(0));
  EXPECT_FALSE(runtime::processRuns(-1));
}

}  // namespace
