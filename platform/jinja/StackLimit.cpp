#include "jinja/StackLimit.h"

#include <algorithm>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace jinja::detail {

StackLimit::StackLimit() {
#if defined(__linux__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) {
    return;
  }
  void* base = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
    // Stacks grow down from base + size; keep a margin for the frames that
    // run after the last check (builtins, the C library, exception unwinding).
    const std::size_t margin = std::max<std::size_t>(size / 8, 64 * 1024);
    if (margin < size) {
      lowest_ = static_cast<const char*>(base) + margin;
    }
  }
  pthread_attr_destroy(&attr);
#endif
}

}  // namespace jinja::detail
