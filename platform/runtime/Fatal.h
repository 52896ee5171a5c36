#pragma once

#include <string_view>

namespace runtime {

// Stops the process with a message on stderr: for broken internal invariants only.
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace runtime
