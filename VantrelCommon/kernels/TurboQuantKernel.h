#pragma once

// The CPU form of the turbo-quant cache's kernels: one array primitive that runs a kernel body
// over its evaluated inputs on the stream's worker, the body splitting its rows over the
// runtime's thread pool. Kernel names are those of the GPU kernels (prefix, then the template
// values joined by "_"), so a graph shows which kernel ran. Per-call sizes travel in the body,
// never in the name.

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace VantrelCommon {

using TurboKernelBody = std::function<void(const std::vector<mlx::core::array>& inputs,
                                           std::vector<mlx::core::array>& outputs)>;

// Arrays of the given shapes and types computed by body from the inputs (made contiguous).
std::vector<mlx::core::array> launchTurboKernel(std::string name,
                                                std::vector<mlx::core::array> inputs,
                                                std::vector<mlx::core::Shape> outputShapes,
                                                std::vector<mlx::core::Dtype> outputTypes,
                                                TurboKernelBody body);

// "prefix" + values joined by "_".
std::string turboKernelName(const std::string& prefix, std::initializer_list<std::string> values);

// Every per-call size must fit an unsigned 32-bit word; anything else is a broken invariant.
void checkTurboKernelParams(const char* kernel, std::initializer_list<int64_t> params);

// Runs body(begin, end) over [0, count) on the shared thread pool, in chunks of at least
// minChunk units.
void turboParallelFor(std::size_t count, std::size_t minChunk,
                      const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace VantrelCommon
