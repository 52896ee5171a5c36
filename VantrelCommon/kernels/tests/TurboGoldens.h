/*
 * Looks up expected arrays by name for the kernel tests, reading the reference file from the
 * source tree.
 */
#pragma once

// The numpy reference's goldens (turbo_reference.py writes turbo_goldens.safetensors).

#include <mlx/mlx.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "TestPaths.h"

namespace turbotest {

inline mlx::core::array golden(const std::string& name) {
  // Loaded on the first call and kept for the rest, so later lookups do not read the file again.
  static const auto arrays =
      mlx::core::load_safetensors((std::filesystem::path(kSourceDir) / "VantrelCommon" / "kernels" /
                                   "tests" / "turbo_goldens.safetensors")
                                      .string());
  auto it = arrays.first.find(name);
  if (it == arrays.first.end()) throw std::runtime_error("no golden named " + name);
  return it->second;
}

}  // namespace turbotest
