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

// mkdtemp: a new directory of mode 0700 named after the pattern's XXXXXX.
std::filesystem::path makeFreshDirectory(std::string pattern) {
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
  return pattern;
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
  // Someone else holds the stable name: take a fresh one.
  return makeFreshDirectory(temp + "/orlet-mlx-" + uid + "-XXXXXX");
}

// A directory of this process's own below the private root: MLX writes a generated library
// and then loads it, so two processes compiling the same function into one place could load a
// half-written file.
std::filesystem::path makeProcessDirectory(const std::filesystem::path& root) {
  return makeFreshDirectory((root / "p-XXXXXX").string());
}

std::filesystem::path& processDirectory() {
  static std::filesystem::path directory;
  return directory;
}

void removeProcessDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(processDirectory(), ignored);
}

}  // namespace

std::filesystem::path usePrivateCompileDirectory() {
  static std::once_flag once;
  std::call_once(once, [] {
    processDirectory() = makeProcessDirectory(choose());
    std::atexit(removeProcessDirectory);
    // MLX places its generated sources and libraries below the temporary directory.
    ::setenv("TMPDIR", processDirectory().c_str(), 1);
  });
  return processDirectory();
}

namespace {

// Chosen before main, while the process runs no threads of its own: setenv must not race with
// getenv on other threads (MLX's workers read the environment). Should that fail, the first
// compile tries again and reports the error.
[[maybe_unused]] const bool kChosenAtStartup = [] {
  try {
    usePrivateCompileDirectory();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}();

}  // namespace

}  // namespace mlx_cpu
