#pragma once

// What this CPU build of MLX needs from the process: a private place for the code that
// `compile` generates, builds and loads at run time.

#include <filesystem>

namespace mlx_cpu {

// Points MLX's run-time compilation at a directory only this user can read or write: a fresh
// directory of this process (mode 0700, removed at normal exit) below a private root, which is
// $XDG_RUNTIME_DIR/orlet-mlx or <temp>/orlet-mlx-<uid> (checked to be ours, 0700 and not a
// symbolic link; a fresh mkdtemp root when the stable one fails the checks). Idempotent and
// thread-safe; runs before main in every program that links it, so that the environment is
// changed while no other thread reads it. Returns the directory. Throws
// std::system_error when no private directory can be made.
std::filesystem::path usePrivateCompileDirectory();

// A fresh directory of this process below the root (mode 0700, named "proc-XXXXXX"), locked
// for as long as the process lives. The directories that ended processes left below the
// root (killed, crashed, or ended without exit handlers) are removed first; those of live
// processes stay. Throws std::system_error when the directory cannot be made.
std::filesystem::path makeProcessCompileDirectory(const std::filesystem::path& root);

}  // namespace mlx_cpu
