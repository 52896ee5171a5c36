/*
 * Makes unique names for temporaries, recognises them again in a directory listing and decides
 * which of them their writers have abandoned. writerTemporaryName and writerOf are two sides of
 * one format, so a change to one needs the same change in the other. Plain names are judged by
 * processRuns, held ones by an flock that takeHold acquires without waiting. Clearing first
 * collects candidates by name, then takes each one's hold before it passes the entry on. Making a
 * held directory uses the same takeHold and starts over with a new name if a clearing process got
 * there first.
 */
#include "runtime/WriterTemporaries.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Tests the ASCII range itself, so the result does not depend on the locale and no negative char
// reaches a library call.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isLowerHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f');
}

// Reads decimal digits up to the next '.', at most `maxDigits` of them and at least one.
std::optional<std::uint64_t> number(std::string_view& text, std::size_t maxDigits) {
  // On success the digits and their '.' are cut from the caller's view, so calls can follow one
  // another: "4711.3.ab" gives 4711 and leaves "3.ab". On failure the view stays as it was.
  std::size_t n = 0;
  std::uint64_t value = 0;
  while (n < text.size() && isDigit(text[n])) {
    // Checked before a further digit is added: with a limit of 10 the eleventh digit fails. A
    // limit of 20 lets the value wrap around in 64 bits, which does no harm where only the
    // presence of a number counts, as for the count in writerOf.
    if (n == maxDigits) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[n] - '0');
    ++n;
  }
  if (n == 0 || n == text.size() || text[n] != '.') return std::nullopt;
  text.remove_prefix(n + 1);
  return value;
}

constexpr std::string_view kHeldMark = ".held";

struct Writer {
  long pid;
  bool held;
};

// The writer of a name made by writerTemporaryName or heldWriterTemporaryName with prefix and
// suffix, or none for any other.
std::optional<Writer> writerOf(std::string_view name, std::string_view prefix,
                               std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // In a short name prefix and suffix can overlap: "aba" starts with "ab" and ends with "ba", yet
  // has 3 characters, not 4. Without this test the length computed next would wrap around.
  if (name.size() < prefix.size() + suffix.size()) return std::nullopt;
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // The mark goes before the numbers are read, so that what remains after them is exactly the salt
  // for both kinds of name.
  const bool held = name.ends_with(kHeldMark);
  if (held) name.remove_suffix(kHeldMark.size());
  const auto pid = number(name, 10);
  if (!pid || !number(name, 20)) return std::nullopt;
  if (name.size() != kSaltDigits) return std::nullopt;
  for (char c : name) {
    if (!isLowerHex(c)) return std::nullopt;
  }
  if (*pid > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) return std::nullopt;
  return Writer{static_cast<long>(*pid), held};
}

// The hold of the entry at `path`: none, with `error` 0, when another holds it or the entry at
// the path is no longer the one opened; none with the reason in `error` when it cannot be opened.
std::optional<FileDescriptor> takeHold(const std::filesystem::path& path, int& error) {
  error = 0;
  // O_NOFOLLOW makes a symbolic link fail to open, O_NONBLOCK keeps a FIFO from blocking the call,
  // and O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the
  // lock.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    error = errno;
    return std::nullopt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere leaves `error` at 0, which tells makeHeldWriterTemporaryDirectory to
    // try another name instead of throwing.
    if (errno != EWOULDBLOCK) error = errno;
    return std::nullopt;
  }
  // Between open and flock the previous holder may have removed or renamed the entry. The lock
  // would then belong to an inode that the path no longer names, so device and inode are compared
  // once the lock is held.
  struct stat opened;
  struct stat named;
  if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return std::nullopt;
  }
  return fd;
}

}  // namespace

std::string heldWriterTemporaryName(std::string_view prefix, std::string_view suffix) {
  // The suffix is left out here and added after the mark: prefix "p-" and suffix ".tmp" give
  // "p-4711.0.", 16 hex digits, then ".held.tmp".
  std::string name = writerTemporaryName(prefix, "");
  name += kHeldMark;
  name += suffix;
  return name;
}

HeldWriterTemporary makeHeldWriterTemporaryDirectory(const std::filesystem::path& directory,
                                                     std::string_view prefix,
                                                     std::string_view suffix) {
  for (;;) {
    const auto path = directory / heldWriterTemporaryName(prefix, suffix);
    if (::mkdir(path.c_str(), 0777) != 0) {
      // The next round gets a new name, since the counter advances with each one made.
      if (errno == EEXIST) continue;
      throw std::filesystem::filesystem_error("Cannot create the directory", path,
                                              std::error_code(errno, std::generic_category()));
    }
    int error = 0;
    if (auto hold = takeHold(path, error)) return {path, std::move(*hold)};
    // takeHold has already saved the reason, so the rmdir below may change errno without losing
    // it.
    if (error != 0) {
      ::rmdir(path.c_str());
      throw std::filesystem::filesystem_error("Cannot hold the directory", path,
                                              std::error_code(error, std::generic_category()));
    }
    // Taken by a process clearing leftovers before this one held it: it goes, another is made.
  }
}

std::optional<FileDescriptor> holdWriterEntry(const std::filesystem::path& entry) {
  int error = 0;
  return takeHold(entry, error);
}

void clearAbandonedWriterTemporaries(
    const std::filesystem::path& directory, std::string_view prefix, std::string_view suffix,
    const std::function<void(const std::filesystem::path&)>& clear) {
  // Collected first because `clear` may remove entries, and whether a running directory iteration
  // notices such changes is unspecified.
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto path = entries->path();
    const auto writer = writerOf(path.filename().string(), prefix, suffix);
    // A held name becomes a candidate even if its writer still runs; the attempt to hold it then
    // decides.
    if (writer && (writer->held || !processRuns(writer->pid))) candidates.push_back(path);
  }
  for (const auto& path : candidates) {
    // The hold lasts until `clear` has returned.
    if (const auto hold = holdWriterEntry(path)) clear(path);
  }
}

std::string writerTemporaryName(std::string_view prefix, std::string_view suffix) {
  static std::atomic<std::uint64_t> counter{0};
  // Drawn once per process, on first use. The counter separates names within the process, the salt
  // those of processes that had the same pid.
  static const std::uint64_t salt = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  // Large enough for the longest case: 20 characters each for pid and count, 16 for the salt, two
  // dots and the terminator make 59. The salt is padded with zeros because writerOf accepts only
  // 16 digits.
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
    const auto writer = writerOf(path.filename().string(), prefix, suffix);
    // Held names are passed over, as their pid proves nothing about the writer.
    if (writer && !writer->held && !processRuns(writer->pid)) abandoned.push_back(path);
  }
  return abandoned;
}

bool processRuns(long pid) {
  // kill takes 0 and negative ids as process groups, which would answer for something else.
  if (pid < 1) return false;
  // The cast below would otherwise turn a large id into another one: with a 32-bit pid_t,
  // 4294967297 would become 1.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 checks only that the process exists; another user's process answers EPERM.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Only ESRCH proves that the process is gone; after any other error its files are left alone.
  return errno != ESRCH;
}

void syncFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw std::filesystem::filesystem_error("cannot open the written file", file,
                                            std::error_code(errno, std::generic_category()));
  }
  const int result = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (result != 0) {
    throw std::filesystem::filesystem_error("cannot flush the written file", file,
                                            std::error_code(error, std::generic_category()));
  }
}

}  // namespace runtime
