#pragma once

// What every kernel primitive shares: the CPU evaluation is the kernel's, gradients are those of
// the plain composition of framework operations that computes the same result (the reference
// the tests hold the kernel to), and there is no GPU evaluation on this build.

#include <mlx/array.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/primitives.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "cpu-kernels/KernelTable.h"

namespace cpu_kernels {

namespace mx = mlx::core;

// The plain composition of a primitive: outputs from the same inputs.
using Composition = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

class KernelPrimitive : public mx::Primitive {
 public:
  KernelPrimitive(mx::Stream stream, Composition composition)
      : mx::Primitive(stream), composition_(std::move(composition)) {}

  // The start of every evaluation: each output's storage allocated (row contiguous), the arrays
  // registered with the stream's encoder, which is returned for the kernel's dispatch.
  mx::cpu::CommandEncoder& begin(const std::vector<mx::array>& inputs,
                                 std::vector<mx::array>& outputs);

  void eval_gpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override;
  std::vector<mx::array> vjp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& cotangents,
                             const std::vector<int>& argnums,
                             const std::vector<mx::array>& outputs) override;
  std::vector<mx::array> jvp(const std::vector<mx::array>& primals,
                             const std::vector<mx::array>& tangents,
                             const std::vector<int>& argnums) override;

 private:
  Composition composition_;
};

// The element type of a float32, float16 or bfloat16 array.
ElementType elementType(mx::Dtype dtype);
bool isKernelFloat(mx::Dtype dtype);

// An input as the kernels read it, with the last axis contiguous: its layout is settled when
// the primitive is evaluated, its contents are read (and copied where strides cannot address
// them) only by the kernel, once the inputs are computed.
class StridedInput {
 public:
  explicit StridedInput(const mx::array& a);
  // Element strides, one per axis, of what data() returns.
  const mx::Strides& strides() const { return strides_; }
  // From inside the kernel.
  const void* data();

 private:
  mx::array array_;
  mx::Strides strides_;
  bool copied_ = false;
  std::shared_ptr<void> copy_;
};

// The rows of the last axis of an array: a row stride when one addresses every row (the last
// axis contiguous), else a contiguous copy made by the kernel.
class RowInput {
 public:
  explicit RowInput(const mx::array& a);
  std::int64_t stride() const { return stride_; }
  // From inside the kernel.
  const void* data();

 private:
  mx::array array_;
  std::int64_t stride_ = 0;
  bool copied_ = false;
  std::shared_ptr<void> copy_;
};

// Every element of an array in row-major order: the array itself when it is row contiguous,
// else a copy made by the kernel.
class ContiguousInput {
 public:
  explicit ContiguousInput(const mx::array& a) : array_(a), copied_(!a.flags().row_contiguous) {}
  // From inside the kernel.
  const void* data();

 private:
  mx::array array_;
  bool copied_;
  std::shared_ptr<void> copy_;
};

// The CPU stream kernels run on.
mx::Stream cpuStream();

}  // namespace cpu_kernels
