#include "mlx-cpu/PrivateCompileDirectory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace mlx_cpu {

namespace {

// True when `path` is a real directory of ours that nobody else can enter.
bool isPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700;
}

constexpr const char* kProcessPrefix = "proc-";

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

// An open descriptor that closes with the object.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void lockOrThrow(int fd, const std::string& what) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "cannot lock " + what);
  }
}

// A process directory is locked by its process for as long as it lives: one that can be
// locked belongs to a process that has ended.
void removeStaleDirectories(const std::filesystem::path& root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kProcessPrefix, 0) != 0 || !isPrivateDirectory(entry.path().string())) continue;
    Descriptor directory(
        ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.get() < 0 || ::flock(directory.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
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

// MLX writes a generated library and then loads it, so each process compiles into a directory
// of its own: two processes compiling the same function into one place could load a
// half-written file. Creating and sweeping hold a lock on the root, so a sweep never sees a
// directory that is made but not yet locked.
std::filesystem::path makeProcessCompileDirectory(const std::filesystem::path& root) {
  const auto rootLockPath = root / ".lock";
  Descriptor rootLock(
      ::open(rootLockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (rootLock.get() < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + rootLockPath.string());
  lockOrThrow(rootLock.get(), rootLockPath.string());
  removeStaleDirectories(root);
  auto directory = makeFreshDirectory((root / (std::string(kProcessPrefix) + "XXXXXX")).string());
  Descriptor held(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + directory.string());
  lockOrThrow(held.get(), directory.string());
  // Kept open, and so locked, for the life of the process.
  held.release();
  return directory;
}

std::filesystem::path usePrivateCompileDirectory() {
  static std::once_flag once;
  std::call_once(once, [] {
    processDirectory() = makeProcessCompileDirectory(choose());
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
