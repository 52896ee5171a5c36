/*
 * Builds the text of a log message from a format and arguments that are already strings. It walks
 * the format once, fills placeholders, hides private values and escapes control characters so that
 * a message stays on one line, then hands the record to emit. The level is not checked again in
 * write: log() does that before it formats any argument.
 */
#include "logging/Logger.h"

#include <cstdio>

#include "logging/LogOutput.h"

namespace logging {
namespace {

void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // get escaped as control characters.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 && c != '\t') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string_view levelName(Level level) noexcept {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::notice:
      return "notice";
    case Level::error:
      return "error";
    case Level::fault:
      return "fault";
  }
  return "notice";
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

bool Logger::isEnabled(Level level) noexcept {
  return level >= minimumLevel();
}

void Logger::write(Level level, std::string_view format,
                   std::span<const Argument> arguments) const {
  bool reveal = revealPrivate();
  std::string message;
  message.reserve(format.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    bool doubled = i + 1 < format.size() && format[i + 1] == c;
    // Tested before the placeholder, so "{{}}" yields "{}" and uses up no argument.
    if ((c == '{' || c == '}') && doubled) {
      message += c;
      ++i;
    } else if (c == '{' && i + 1 < format.size() && format[i + 1] == '}') {
      if (next < arguments.size()) {
        const Argument& argument = arguments[next];
        appendEscaped(message, argument.isPublic || reveal ? argument.text : "<private>");
      } else {
        // More placeholders than arguments: the spare ones stay visible as "{}". Surplus arguments
        // are ignored.
        message += "{}";
      }
      ++next;
      ++i;
    } else {
      appendEscaped(message, std::string_view(&c, 1));
    }
  }
  emit(LogRecord{level, subsystem_, category_, std::move(message)});
}

}  // namespace logging
