// Logging: the stand-in for the platform's unified log. Messages carry a subsystem, a
// category and a level; every formatted argument is private unless marked public, and a
// private argument is written as "<private>" unless redaction was turned off on purpose.
// Output goes to the systemd journal when one is present, otherwise to stderr, one line
// per message; never to stdout.
#pragma once

#include <cstddef>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

enum class Level { debug, info, notice, error, fault };

// The unified log's "default" level.
inline constexpr Level defaultLevel = Level::notice;

std::string_view levelName(Level level) noexcept;

// A formatted argument marked public or private; the wrapper only lives for the call.
template <class T>
struct Public {
  const T& value;
};
template <class T>
struct Private {
  const T& value;
};
template <class T>
Public<T> pub(const T& value) {
  return {value};
}
template <class T>
Private<T> priv(const T& value) {
  return {value};
}

// One argument after formatting.
struct Argument {
  std::string text;
  bool isPublic = false;
};

template <class T>
std::string toLogText(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    std::ostringstream out;
    out << std::boolalpha << value;
    return out.str();
  }
}

template <class T>
Argument makeArgument(const T& value) {
  return {toLogText(value), false};
}
template <class T>
Argument makeArgument(const Public<T>& value) {
  return {toLogText(value.value), true};
}
template <class T>
Argument makeArgument(const Private<T>& value) {
  return {toLogText(value.value), false};
}

// A log handle for one subsystem and category. Formats replace each "{}" with the next
// argument ("{{" and "}}" stand for braces). Cheap to copy; all methods are thread-safe.
class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const noexcept { return subsystem_; }
  const std::string& category() const noexcept { return category_; }

  template <class... Args>
  void log(Level level, std::string_view format, const Args&... args) const {
    if (!isEnabled(level)) return;
    const Argument arguments[] = {makeArgument(args)..., Argument{}};
    write(level, format, std::span<const Argument>(arguments, sizeof...(Args)));
  }
  template <class... Args>
  void debug(std::string_view format, const Args&... args) const {
    log(Level::debug, format, args...);
  }
  template <class... Args>
  void info(std::string_view format, const Args&... args) const {
    log(Level::info, format, args...);
  }
  template <class... Args>
  void notice(std::string_view format, const Args&... args) const {
    log(Level::notice, format, args...);
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const {
    log(Level::error, format, args...);
  }
  template <class... Args>
  void fault(std::string_view format, const Args&... args) const {
    log(Level::fault, format, args...);
  }

  static bool isEnabled(Level level) noexcept;
  void write(Level level, std::string_view format, std::span<const Argument> arguments) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace logging
