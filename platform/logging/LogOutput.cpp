/*
 * Delivers finished log records. A record goes to the installed sink if there is one, otherwise to
 * the journal or, as one formatted line, to stderr. The sink, the destination and the reveal
 * setting share one mutex-guarded state object; the last two are worked out on first use and then
 * kept until a setter replaces them. The minimum level is a separate atomic, so checking it takes
 * no lock.
 */
#include "logging/LogOutput.h"

#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#ifdef ORLET_HAVE_JOURNAL
#include <systemd/sd-journal.h>
#endif

namespace logging {
namespace {

struct OutputState {
  // Also held while a line is written to stderr. It is not recursive, so code that holds it must
  // not call destination(), revealPrivate() or the setters.
  std::mutex mutex;
  std::optional<Destination> destination;
  std::optional<bool> reveal;
  // Shared ownership lets emit keep a sink alive while calling it, even if another thread replaces
  // it meanwhile.
  std::shared_ptr<const LogSink> sink;
};

OutputState& state() {
  // Built on first use, so code that logs during static initialization finds it ready.
  static OutputState instance;
  return instance;
}

std::atomic<Level> minimum{Level::info};

int syslogPriority(Level level) {
  switch (level) {
    case Level::debug:
      return LOG_DEBUG;
    case Level::info:
      return LOG_INFO;
    case Level::notice:
      return LOG_NOTICE;
    case Level::error:
      return LOG_ERR;
    case Level::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

const char* processName() {
  return program_invocation_short_name;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // A signal interrupted the call before any byte was written, so try again; on other errors
      // the rest of the text is dropped.
      if (errno == EINTR) continue;
      return;
    }
    // write may accept only part of the text, so go on with what is left.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

#ifdef ORLET_HAVE_JOURNAL
bool sendToJournal(const LogRecord& record) {
  // Each field is a printf format followed by its value, so a percent sign in a message is plain
  // text. The nullptr ends the argument list.
  int result = sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%d",
                               syslogPriority(record.level), "SYSLOG_IDENTIFIER=%s", processName(),
                               "ORLET_SUBSYSTEM=%s", record.subsystem.c_str(), "ORLET_CATEGORY=%s",
                               record.category.c_str(), nullptr);
  return result >= 0;
}
#else
bool sendToJournal(const LogRecord&) {
  return false;
}
#endif

}  // namespace

Destination chooseDestination(bool journalSupport, const std::string& socketPath) {
  struct stat info {};
  if (journalSupport && ::stat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
    return Destination::journal;
  }
  return Destination::standardError;
}

bool haveJournalSupport() noexcept {
#ifdef ORLET_HAVE_JOURNAL
  return true;
#else
  return false;
#endif
}

Destination destination() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.destination) {
    s.destination = chooseDestination(haveJournalSupport(), std::string(kJournalSocket));
  }
  return *s.destination;
}

void setDestination(Destination destination) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.destination = destination;
}

std::string formatLine(const LogRecord& record) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[96];
  // tm_year counts from 1900 and tm_mon from 0. Nanoseconds are cut, not rounded, to milliseconds:
  // 123999999 gives 123.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  std::string line = stamp;
  line += ' ';
  line += processName();
  line += '[';
  line += std::to_string(::getpid());
  line += "] ";
  line += levelName(record.level);
  line += " [";
  line += record.subsystem;
  line += ':';
  line += record.category;
  line += "] ";
  line += record.message;
  return line;
}

void setMinimumLevel(Level level) {
  minimum.store(level);
}

Level minimumLevel() noexcept {
  return minimum.load();
}

bool revealPrivateSetting(const char* environmentValue) noexcept {
  return environmentValue != nullptr && std::string_view(environmentValue) == "1";
}

void setRevealPrivate(bool reveal) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.reveal = reveal;
}

bool revealPrivate() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.reveal) s.reveal = revealPrivateSetting(std::getenv("ORLET_LOG_PRIVATE"));
  return *s.reveal;
}

void setTestSink(LogSink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // An empty function is stored as a null pointer, which sends records back to the journal or
  // stderr.
  s.sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

ScopedTestSink::ScopedTestSink(LogSink sink) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // With no sink installed previous_ stays empty, and the destructor then clears the sink. Nested
  // scopes must end in reverse order to restore the right one.
  if (s.sink) previous_ = *s.sink;
  s.sink = std::make_shared<const LogSink>(std::move(sink));
}

ScopedTestSink::~ScopedTestSink() {
  setTestSink(std::move(previous_));
}

void emit(const LogRecord& record) {
  auto& s = state();
  std::shared_ptr<const LogSink> sink;
  {
    // Released before the sink runs, so a sink may log or change settings itself, and before
    // destination(), which takes the same mutex.
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  if (sink) {
    (*sink)(record);
    return;
  }
  // A failed journal send falls through to stderr, so the record still gets written.
  if (destination() == Destination::journal && sendToJournal(record)) return;
  std::string line = formatLine(record);
  line += '\n';
  // Held across all partial writes, so lines from different threads do not mix.
  std::lock_guard lock(s.mutex);
  writeAll(STDERR_FILENO, line);
}

}  // namespace logging
