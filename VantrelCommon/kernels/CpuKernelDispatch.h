#pragma once

// Element-type dispatch of the CPU kernels.

#include <mlx/array.h>

#include <string>
#include <string_view>

#include "runtime/Fatal.h"

namespace VantrelCommon {

// Calls run(T{}) with T the C++ type of a float32, float16 or bfloat16 element type; any other
// type is a broken kernel precondition (the callers validate before building the array).
template <class Run>
void dispatchFloatingKernel(mlx::core::Dtype dtype, std::string_view kernel, Run&& run) {
  namespace mx = mlx::core;
  switch (dtype) {
    case mx::float32:
      run(float{});
      break;
    case mx::float16:
      run(mx::float16_t{});
      break;
    case mx::bfloat16:
      run(mx::bfloat16_t{});
      break;
    default:
      runtime::fatal(std::string(kernel) + ": unsupported element type");
  }
}

// "float32", "float16" or "bfloat16"; "" for any other type.
inline std::string floatingTypeName(mlx::core::Dtype dtype) {
  namespace mx = mlx::core;
  if (dtype == mx::float32) return "float32";
  if (dtype == mx::float16) return "float16";
  if (dtype == mx::bfloat16) return "bfloat16";
  return "";
}

}  // namespace VantrelCommon
