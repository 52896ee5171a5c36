#include "runtime/WriterTemporaries.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <system_error>

namespace runtime {

namespace {

constexpr std::size_t kSaltDigits = 16;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isLowerHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f');
}

// Reads decimal digits up to the next '.', at most `maxDigits` of them and at least one.
std::optional<std::uint64_t> number(std::string_view& text, std::size_t maxDigits) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && isDigit(text[n])) {
    if (n == maxDigits) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    ++n;
  }
  if (n == 0 || n == text.size() || text[n] != '.') return std::nullopt;
  text.remove_prefix(n + 1);
  return value;
}

// The writer's pid of a name made by writerTemporaryName(prefix, suffix), or none for any other.
std::optional<long> writerOf(std::string_view name, std::string_view prefix,
                             std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto pid = number(name, 10);
  if (!pid || !number(name, 20)) return std::nullopt;
  if (name.size() != kSaltDigits) return std::nullopt;
  for (char c : name) {
    if (!isLowerHex(c)) return std::nullopt;
  }
  if (*pid > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) return std::nullopt;
  return static_cast<long>(*pid);
}

}  // namespace

std::string writerTemporaryName(std::string_view prefix, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  char middle[64];
  std::snprintf(middle, sizeof middle, "%ld.%llu.%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(counter.fetch_add(1)),
                static_cast<unsigned long long>(salt));
  std::string name(prefix);
  name += middle;
  name += suffix;
  return name;
}

std::vector<std::filesystem::path> abandonedWriterTemporaries(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view suffix) {
  std::vector<std::filesystem::path> abandoned;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto path = entries->path();
    const auto pid = writerOf(path.filename().string(), prefix, suffix);
    if (pid && !processRuns(*pid)) abandoned.push_back(path);
  }
  return abandoned;
}

bool processRuns(long pid) {
  if (pid < 1) return false;
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 checks only that the process exists; another user's process answers EPERM.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

void syncFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("cannot open the written file", file,
                                            std::error_code(errno, std::generic_category()));
  }
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) {
    throw std::filesystem::filesystem_error("cannot flush the written file", file,
                                            std::error_code(error, std::generic_category()));
  }
}

}  // namespace runtime
