#pragma once

// Test helper: the framework's cache clearing as the code linked into a test executable calls
// it, failing as it does out of threads while `failingCacheClears` counts down. A definition in
// the executable comes before the library's, so include this header in one source of the
// executable only.

#include <dlfcn.h>
#include <mlx/memory.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

namespace test_support {

// Calls of the framework's cache clearing, and how many of the next ones fail.
inline std::atomic<int> cacheClears{0};
inline std::atomic<int> failingCacheClears{0};

}  // namespace test_support

void mlx::core::clear_cache() {
  ++test_support::cacheClears;
  int failing = test_support::failingCacheClears.load();
  while (failing > 0 &&
         !test_support::failingCacheClears.compare_exchange_weak(failing, failing - 1)) {
  }
  if (failing > 0)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  static const auto library =
      reinterpret_cast<void (*)()>(::dlsym(RTLD_NEXT, "_ZN3mlx4core11clear_cacheEv"));
  if (!library) throw std::logic_error("the framework's clear_cache was not found");
  library();
}
