/*
 * Wraps a CPU function as a node of the lazy array graph. launchTurboKernel only builds the node;
 * the function runs once an output is evaluated, when eval_cpu allocates the outputs and queues
 * the function on the stream's encoder. The remaining helpers build kernel names, range-check
 * sizes and split a loop over the shared thread pool.
 */
#include "VantrelCommon/kernels/TurboQuantKernel.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "runtime/Fatal.h"
#include "runtime/ThreadPool.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

class TurboKernel : public mx::Primitive {
 public:
  TurboKernel(mx::Stream stream, std::string name, TurboKernelBody body)
      : mx::Primitive(stream), name_(std::move(name)), body_(std::move(body)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    for (auto& out : outputs) out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    for (auto& out : outputs) encoder.set_output_array(out);
    // Captures by value: the task may run after this call returns, and the copied array handles
    // keep the buffers alive until then. The lambda is mutable because the body takes its outputs
    // by non-const reference.
    encoder.dispatch([body = body_, inputs, outputs]() mutable { body(inputs, outputs); });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error(name_ + " has no GPU implementation on this build");
  }

  const char* name() const override { return name_.c_str(); }

 private:
  std::string name_;
  TurboKernelBody body_;
};

}  // namespace

std::vector<mx::array> launchTurboKernel(std::string name, std::vector<mx::array> inputs,
                                         std::vector<mx::Shape> outputShapes,
                                         std::vector<mx::Dtype> outputTypes, TurboKernelBody body) {
  // Row-contiguous inputs let a body index the raw data by shape alone, without looking at
  // strides.
  for (auto& input : inputs) input = mx::contiguous(input);
  // Taken before outputShapes is moved from below.
  const std::size_t declared = outputShapes.size();
  auto outputs =
      mx::array::make_arrays(std::move(outputShapes), std::move(outputTypes),
                             std::make_shared<TurboKernel>(mx::to_stream(mx::Device::cpu),
                                                           std::move(name), std::move(body)),
                             inputs);
  if (outputs.size() < declared) {
    runtime::fatal("turbo kernel returned fewer outputs than declared");
  }
  return outputs;
}

// No separator follows the prefix: "p" with {"8", "4"} gives "p8_4", so a prefix that needs one
// must end in it.
std::string turboKernelName(const std::string& prefix, std::initializer_list<std::string> values) {
  std::string name = prefix;
  bool first = true;
  for (const auto& value : values) {
    if (!first) name.push_back('_');
    name += value;
    first = false;
  }
  return name;
}

void checkTurboKernelParams(const char* kernel, std::initializer_list<int64_t> params) {
  for (int64_t value : params) {
    // Zero and 4294967295 pass; -1 and 4294967296 are fatal.
    if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()}) {
      runtime::fatal(std::string(kernel) + ": parameter " + std::to_string(value) +
                     " does not fit in 32 bits");
    }
  }
}

void turboParallelFor(std::size_t count, std::size_t minChunk,
                      const std::function<void(std::size_t, std::size_t)>& body) {
  // A minChunk of 0 is raised to 1.
  runtime::ThreadPool::shared().parallelForChunks(0, count, body,
                                                  std::max<std::size_t>(1, minChunk));
}

}  // namespace VantrelCommon
