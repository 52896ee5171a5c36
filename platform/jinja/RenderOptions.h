#pragma once

#include <cstddef>
#include <ctime>
#include <functional>

namespace jinja {

// Limits and injectable services of one render. Designated initializers:
// `render(context, {.maxOutputBytes = 1 << 20})`.
struct RenderOptions {
  // Largest rendered text, in UTF-8 bytes.
  std::size_t maxOutputBytes = 16u << 20;
  // Loop iterations summed over every loop of the render.
  std::size_t maxLoopIterations = 1'000'000;
  // Nesting of macro calls, recursive loops and call blocks.
  std::size_t maxRecursionDepth = 200;
  // Local broken-down time that strftime_now formats; the system's local
  // clock when empty.
  std::function<std::tm()> now;
};

}  // namespace jinja
