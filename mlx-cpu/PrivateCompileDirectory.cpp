#include "mlx-cpu/PrivateCompileDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

namespace mlx_cpu {

namespace {

// True when `path` is a real directory of ours that nobody else can enter.
bool isPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

bool makePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return isPrivateDirectory(path);
}

std::filesystem::path choose() {
  std::string uid = std::to_string(::getuid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && *runtime && isPrivateDirectory(runtime)) {
    std::string dir = std::string(runtime) + "/orlet-mlx";
    if (makePrivateDirectory(dir)) return dir;
  }
  std::error_code ec;
  std::string temp = std::filesystem::temp_directory_path(ec).string();
  if (ec || temp.empty()) temp = "/tmp";
  std::string stable = temp + "/orlet-mlx-" + uid;
  if (makePrivateDirectory(stable)) return stable;
  // Someone else holds the stable name: take a fresh one (mkdtemp creates it 0700).
  std::string pattern = temp + "/orlet-mlx-" + uid + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
  return pattern;
}

}  // namespace

std::filesystem::path usePrivateCompileDirectory() {
  static std::once_flag once;
  static std::filesystem::path directory;
  std::call_once(once, [] {
    directory = choose();
    // MLX places its generated sources and libraries below the temporary directory.
    ::setenv("TMPDIR", directory.c_str(), 1);
  });
  return directory;
}

}  // namespace mlx_cpu
