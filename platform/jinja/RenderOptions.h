#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <stop_token>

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
  // Work summed over the render, in units of some tens of nanoseconds: loop iterations, calls
  // (macros, call blocks, recursive loops, functions, methods, filters and tests), the items
  // builtins walk and compare, and the text they look at or build. A chat template's render of
  // a long conversation takes some hundred thousand; the limit stops a runaway within seconds.
  std::size_t maxWork = 100'000'000;
  // Cancels the render: it throws RenderCancelled at its next unit of work.
  std::stop_token stopToken;
  // Local broken-down time that strftime_now formats; the system's local
  // clock when empty.
  std::function<std::tm()> now;
};

}  // namespace jinja
