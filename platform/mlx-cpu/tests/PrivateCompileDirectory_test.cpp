#include "mlx-cpu/PrivateCompileDirectory.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(mine.filename().string().rfind("p-", 0), 0u) << mine;
  struct stat root {};
  ASSERT_EQ(::lstat(mine.parent_path().c_str(), &root), 0);
  EXPECT_TRUE(S_ISDIR(root.st_mode));
  EXPECT_EQ(root.st_mode & 0777, 0700u);
  EXPECT_EQ(root.st_uid, ::getuid());
}
