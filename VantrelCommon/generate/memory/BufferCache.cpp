/*
 * Clears MLX's buffer cache and turns a std::exception into a notice on the caller's log instead
 * of passing it on.
 */
#include "VantrelCommon/generate/memory/BufferCache.h"

#include <mlx/memory.h>

#include <exception>
#include <string>

namespace VantrelCommon {

void clearBufferCache(const logging::Logger& log) noexcept {
  try {
    mlx::core::clear_cache();
  } catch (const std::exception& error) {
    log.notice("buffer cache not cleared: {}", logging::pub(std::string(error.what())));
  }
}

}  // namespace VantrelCommon
