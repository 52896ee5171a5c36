#include "mlx-cpu/PrivateCompileDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace mx = mlx::core;
namespace fs = std::filesystem;

TEST(PrivateCompileDirectory, CompiledCodeLandsInPrivateDirectory) {
  auto dir = mlx_cpu::usePrivateCompileDirectory();
  EXPECT_EQ(mlx_cpu::usePrivateCompileDirectory(), dir);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto fn = mx::compile([](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::tanh(mx::add(mx::multiply(in[0], in[0]), in[0]))};
  });
  auto y = fn({mx::array({0.25f, 0.5f, 0.75f})})[0];
  mx::eval(y);

  bool found = false;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().extension() == ".so") found = true;
  EXPECT_TRUE(found) << "no compiled library below " << dir;
}

TEST(PrivateCompileDirectory, TheProcessGetsItsOwnDirectoryBelowAPrivateRoot) {
  // Two processes writing the same generated library into one place could load it half-written.
  auto mine = mlx_cpu::usePrivateCompileDirectory();
  EXPECT_EQ(mine.filename().string().rfind("proc-", 0), 0u) << mine;
  struct stat root {};
  ASSERT_EQ(::lstat(mine.parent_path().c_str(), &root), 0);
  EXPECT_TRUE(S_ISDIR(root.st_mode));
  EXPECT_EQ(root.st_mode & 0777, 0700u);
  EXPECT_EQ(root.st_uid, ::getuid());
}

// The directory of a process that ended without its exit handlers (killed, crashed) is removed
// by the next process that makes one; the directory of a live process stays.
TEST(PrivateCompileDirectory, DirectoriesOfEndedProcessesAreRemovedAtStart) {
  char pattern[] = "/tmp/orlet-mlx-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  // Runs a child that makes its directory and reports it; one that waits for a byte (or the
  // end of the pipe) before it ends, or one that ends at once. Either ends without exit
  // handlers, as a killed process does.
  auto child = [&](bool waits, int& release) {
    int report[2], wait[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(wait, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(wait[1]);
      const auto dir = mlx_cpu::makeProcessCompileDirectory(root);
      std::ofstream(dir / "generated.so") << "x";
      const std::string text = dir.string();
      [[maybe_unused]] auto written = ::write(report[1], text.data(), text.size());
      ::close(report[1]);
      char byte;
      ::_exit(waits && ::read(wait[0], &byte, 1) < 0 ? 1 : 0);
    }
    ::close(report[1]);
    ::close(wait[0]);
    release = wait[1];
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    ::close(report[0]);
    return std::pair{pid, fs::path(text)};
  };
  int releaseEnded = -1, releaseLive = -1;
  const auto [ended, endedDir] = child(false, releaseEnded);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  ::close(releaseEnded);
  ASSERT_TRUE(fs::exists(endedDir / "generated.so")) << "left behind, as after a crash";
  const auto [live, liveDir] = child(true, releaseLive);

  const auto mine = mlx_cpu::makeProcessCompileDirectory(root);
  EXPECT_TRUE(fs::is_directory(mine));
  EXPECT_FALSE(fs::exists(endedDir)) << "a dead process's directory stays";
  EXPECT_TRUE(fs::exists(liveDir / "generated.so")) << "a live process lost its directory";

  ::close(releaseLive);
  ASSERT_EQ(::waitpid(live, nullptr, 0), live);
  fs::remove_all(root);
}
