/*
 * Prints the message by explicit length, as a string_view need not be null-terminated, then
 * aborts.
 */
#include "runtime/Fatal.h"

#include <cstdio>
#include <cstdlib>

namespace runtime {

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace runtime
