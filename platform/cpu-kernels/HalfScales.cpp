#include "cpu-kernels/HalfScales.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace cpu_kernels {

struct HalfScales::Impl {
  struct Entry {
    std::weak_ptr<mx::array::Data> scalesData, biasesData;
    const float* biases = nullptr;
    std::int64_t n = 0;
    std::shared_ptr<std::vector<std::uint16_t>> values;  // n scales, then n biases; null: inexact
  };
  std::mutex mutex;
  std::unordered_map<const float*, Entry> entries;  // by the scales' first element
};

HalfScales& HalfScales::shared() {
  // Never destroyed: products may run while static objects of other files are destroyed.
  static HalfScales* instance = [] {
    auto* h = new HalfScales();
    h->impl_ = std::make_shared<Impl>();
    return h;
  }();
  return *instance;
}

namespace {

// The float16 copy of n values, or nothing when one of them does not round-trip exactly.
bool exactHalves(const float* values, std::int64_t n, std::uint16_t* out,
                 const KernelTable& table) {
  table.narrow(values, n, out, ElementType::float16);
  constexpr std::int64_t kBlock = 1024;
  float back[kBlock];
  for (std::int64_t i = 0; i < n; i += kBlock) {
    const std::int64_t count = std::min(kBlock, n - i);
    table.widen(out + i, ElementType::float16, count, back);
    if (std::memcmp(back, values + i, static_cast<std::size_t>(count) * sizeof(float)) != 0)
      return false;
  }
  return true;
}

}  // namespace

HalfScales::Copy HalfScales::of(const std::shared_ptr<mx::array::Data>& scalesData,
                                const float* scales,
                                const std::shared_ptr<mx::array::Data>& biasesData,
                                const float* biases, std::int64_t n, const KernelTable& table) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& entries = impl_->entries;
  auto it = entries.find(scales);
  const bool current = it != entries.end() && it->second.n == n && it->second.biases == biases &&
                       it->second.scalesData.lock() == scalesData &&
                       it->second.biasesData.lock() == biasesData;
  if (!current) {
    // Copies of storage that has been freed since go first.
    std::erase_if(entries, [](const auto& e) { return e.second.scalesData.expired(); });
    Impl::Entry entry;
    entry.scalesData = scalesData;
    entry.biasesData = biasesData;
    entry.biases = biases;
    entry.n = n;
    auto values = std::make_shared<std::vector<std::uint16_t>>(static_cast<std::size_t>(2 * n));
    if (exactHalves(scales, n, values->data(), table) &&
        exactHalves(biases, n, values->data() + n, table))
      entry.values = std::move(values);
    it = entries.insert_or_assign(scales, std::move(entry)).first;
  }
  const auto& values = it->second.values;
  if (!values) return {};
  return {values->data(), values->data() + n, values};
}

}  // namespace cpu_kernels
