/*
 * Gives kernel primitives their output storage, their derivatives and their view of input memory.
 * Derivatives come from running the framework's own vjp or jvp on the stored composition, with
 * only the requested arguments varying. The input classes work in two steps: the constructor looks
 * at layout alone and decides whether a copy is needed, and data() later touches the contents,
 * making that row-major copy on its first call and keeping it for later ones.
 */
#include "cpu-kernels/KernelPrimitive.h"

#include <mlx/allocator.h>
#include <mlx/stream.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "runtime/Fatal.h"

namespace cpu_kernels {

namespace {

void allocate(mx::array& out) {
  out.set_data(mx::allocator::malloc(out.nbytes()));
}

}  // namespace

// The new storage has unset contents, so the kernel must write every output element.
mx::cpu::CommandEncoder& KernelPrimitive::begin(const std::vector<mx::array>& inputs,
                                                std::vector<mx::array>& outputs) {
  auto& encoder = mx::cpu::get_command_encoder(stream());
  for (const auto& in : inputs) encoder.set_input_array(in);
  for (auto& out : outputs) {
    allocate(out);
    encoder.set_output_array(out);
  }
  return encoder;
}

void KernelPrimitive::eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) {
  throw std::runtime_error(std::string(name()) + " has no GPU implementation on this build");
}

namespace {

// The composition as a function of the inputs named by argnums, the others held fixed.
Composition ofArguments(const Composition& composition, const std::vector<mx::array>& primals,
                        const std::vector<int>& argnums) {
  return [composition, primals, argnums](const std::vector<mx::array>& chosen) {
    std::vector<mx::array> all = primals;
    // With argnums {0, 2}, chosen[0] replaces all[0], chosen[1] replaces all[2], and primals[1]
    // stays constant.
    for (std::size_t i = 0; i < argnums.size(); ++i) all[argnums[i]] = chosen[i];
    return composition(all);
  };
}

std::vector<mx::array> chosen(const std::vector<mx::array>& primals,
                              const std::vector<int>& argnums) {
  std::vector<mx::array> out;
  for (int i : argnums) out.push_back(primals[i]);
  return out;
}

}  // namespace

std::vector<mx::array> KernelPrimitive::vjp(const std::vector<mx::array>& primals,
                                            const std::vector<mx::array>& cotangents,
                                            const std::vector<int>& argnums,
                                            const std::vector<mx::array>&) {
  // The pair's first member holds the composition's outputs; the second holds one gradient per
  // entry of argnums, in that order.
  return mx::vjp(ofArguments(composition_, primals, argnums), chosen(primals, argnums), cotangents)
      .second;
}

std::vector<mx::array> KernelPrimitive::jvp(const std::vector<mx::array>& primals,
                                            const std::vector<mx::array>& tangents,
                                            const std::vector<int>& argnums) {
  return mx::jvp(ofArguments(composition_, primals, argnums), chosen(primals, argnums), tangents)
      .second;
}

// Accepts exactly the types isKernelFloat reports; any other is a fatal error, so test with that
// first.
ElementType elementType(mx::Dtype dtype) {
  switch (dtype) {
    case mx::float32:
      return ElementType::float32;
    case mx::float16:
      return ElementType::float16;
    case mx::bfloat16:
      return ElementType::bfloat16;
    default:
      runtime::fatal("cpu kernels: not a float32, float16 or bfloat16 array");
  }
}

bool isKernelFloat(mx::Dtype dtype) {
  return dtype == mx::float32 || dtype == mx::float16 || dtype == mx::bfloat16;
}

namespace {

// a's elements in row-major order, in new storage.
std::shared_ptr<void> contiguousCopy(const mx::array& a) {
  const std::size_t item = a.itemsize();
  // At least one byte is requested because malloc(0) may return null, which would look like a
  // failed allocation for an empty array.
  std::shared_ptr<void> copy(std::malloc(std::max<std::size_t>(1, a.size() * item)), std::free);
  if (!copy) throw std::bad_alloc();
  const char* src = a.data<char>();
  char* dst = static_cast<char*>(copy.get());
  const int nd = static_cast<int>(a.ndim());
  std::vector<std::int64_t> index(static_cast<std::size_t>(nd), 0);
  for (std::size_t e = 0; e < a.size(); ++e) {
    std::int64_t offset = 0;
    for (int i = 0; i < nd; ++i) offset += index[i] * a.strides()[i];
    std::memcpy(dst + e * item, src + offset * static_cast<std::int64_t>(item), item);
    // Steps the index like an odometer, last axis fastest. Shape [2, 3] with strides [1, 2] reads
    // offsets 0, 2, 4, 1, 3, 5.
    for (int i = nd - 1; i >= 0; --i) {
      if (++index[i] < a.shape(i)) break;
      index[i] = 0;
    }
  }
  return copy;
}

}  // namespace

StridedInput::StridedInput(const mx::array& a) : array_(a), strides_(a.strides()) {
  const int nd = static_cast<int>(a.ndim());
  if (nd == 0 || a.shape(-1) == 1) {
    // An axis of length one is never stepped along, so its stride can be reported as 1 without a
    // copy.
    if (nd > 0) strides_.back() = 1;
    return;
  }
  if (a.strides().back() == 1) return;
  copied_ = true;
  // Strides of the copy that data() will make: shape [2, 3, 4] gives [12, 4, 1].
  strides_ = mx::Strides(a.ndim(), 1);
  for (int i = nd - 2; i >= 0; --i) strides_[i] = strides_[i + 1] * a.shape(i + 1);
}

const void* StridedInput::data() {
  if (!copied_) return array_.data<void>();
  if (!copy_) copy_ = contiguousCopy(array_);
  return copy_.get();
}

RowInput::RowInput(const mx::array& a) : array_(a) {
  const int nd = static_cast<int>(a.ndim());
  const std::int64_t columns = nd == 0 ? 1 : a.shape(-1);
  // This stride fits both a row-contiguous array and the copy; only the uniform case below
  // replaces it.
  stride_ = columns;
  if (a.flags().row_contiguous) return;
  bool uniform = nd >= 1 && (a.strides().back() == 1 || columns == 1);
  std::int64_t row = -1, expected = 0;
  for (int i = nd - 2; uniform && i >= 0; --i) {
    if (a.shape(i) == 1) continue;
    // The innermost axis longer than one sets the row stride, and each axis further out must
    // continue it exactly. Shape [2, 3, 4] with strides [24, 8, 1] gives row 8 and expected 24, so
    // no copy is needed; an outer stride of 100 would force one.
    if (row < 0) {
      row = a.strides()[i];
    } else if (a.strides()[i] != expected) {
      uniform = false;
    }
    expected = a.strides()[i] * a.shape(i);
  }
  if (uniform) {
    if (row >= 0) stride_ = row;
    return;
  }
  copied_ = true;
}

const void* RowInput::data() {
  if (!copied_) return array_.data<void>();
  if (!copy_) copy_ = contiguousCopy(array_);
  return copy_.get();
}

const void* ContiguousInput::data() {
  if (!copied_) return array_.data<void>();
  if (!copy_) copy_ = contiguousCopy(array_);
  return copy_.get();
}

mx::Stream cpuStream() {
  return mx::default_stream(mx::Device::cpu);
}

}  // namespace cpu_kernels
