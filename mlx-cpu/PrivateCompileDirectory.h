#pragma once

// What this CPU build of MLX needs from the process: a private place for the code that
// `compile` generates, builds and loads at run time.

#include <filesystem>

namespace mlx_cpu {

// Points MLX's run-time compilation at a directory only this user can read or write
// (mode 0700, owned by us, not a symbolic link): $XDG_RUNTIME_DIR/orlet-mlx or, failing that,
// <temp>/orlet-mlx-<uid>; a fresh mkdtemp directory when the stable one fails the checks.
// Idempotent and thread-safe; call before the first compiled function runs. Returns the
// directory. Throws std::system_error when no private directory can be made.
std::filesystem::path usePrivateCompileDirectory();

}  // namespace mlx_cpu
