#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "logging/Logger.h"

namespace logging {

// One message as written: the message text already has private arguments redacted.
struct LogRecord {
  Level level;
  std::string subsystem;
  std::string category;
  std::string message;
};

enum class Destination { journal, standardError };

// Where messages go without a test sink: the journal if this build has journal support and
// the journal socket exists, else stderr. Decided once, at the first message.
Destination destination();
// The decision itself, for a given socket path.
Destination chooseDestination(bool haveJournalSupport, const std::string& socketPath);
bool haveJournalSupport() noexcept;
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";
// Forces a destination (for tests and tools).
void setDestination(Destination destination);

// Sends a finished record to the test sink, the journal or stderr.
void emit(const LogRecord& record);

// The line written to stderr for a record (no trailing newline).
std::string formatLine(const LogRecord& record);

// Messages below this level are dropped (default: info).
void setMinimumLevel(Level level);
Level minimumLevel() noexcept;

// Whether private arguments are written in the clear. Off by default; on only when
// ORLET_LOG_PRIVATE=1 is set in the environment at the first message, or by this call.
void setRevealPrivate(bool reveal);
bool revealPrivate();
bool revealPrivateSetting(const char* environmentValue) noexcept;

// A test hook: while set, every record goes to the sink instead of the journal or stderr.
using LogSink = std::function<void(const LogRecord&)>;
void setTestSink(LogSink sink);

// Installs a sink for its lifetime and puts the previous state back afterwards.
class ScopedTestSink {
 public:
  explicit ScopedTestSink(LogSink sink);
  ScopedTestSink(const ScopedTestSink&) = delete;
  ScopedTestSink& operator=(const ScopedTestSink&) = delete;
  ~ScopedTestSink();

 private:
  LogSink previous_;
};

}  // namespace logging
