/*
 * Computes each policy's wired limit and its answer on admitting a ticket. The sum and budget
 * policies differ only in the total they build; both hand it, with their cap and the device's
 * recommended size, to cappedSumLimit and cappedSumAdmits. The max and fixed policies keep the
 * base class's canAdmit and so admit every ticket.
 */
#include "VantrelCommon/generate/memory/WiredMemoryPolicy.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "VantrelCommon/generate/memory/SpeculativeDecodingMemoryPolicy.h"

namespace VantrelCommon {

namespace {

std::int64_t sum(std::span<const std::int64_t> sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0});
}

}  // namespace

bool WiredMemoryPolicy::canAdmit(std::int64_t, std::span<const std::int64_t>, std::int64_t) const {
  return true;
}

std::int64_t cappedSumLimit(std::optional<std::int64_t> cap, std::int64_t total,
                            std::int64_t recommended) {
  // A cap replaces the recommended size entirely. With cap 100, a total of 60 gives 60 and 150
  // gives 100; a negative cap gives 0 for a total of 0 or more.
  if (cap) return std::min(std::max<std::int64_t>(*cap, 0), total);
  return recommended > 0 && recommended < total ? recommended : total;
}

bool cappedSumAdmits(std::optional<std::int64_t> cap, std::int64_t total,
                     std::int64_t recommended) {
  // The bound is inclusive: under cap 100 with 60 in use, a ticket of 40 is admitted and one of 41
  // waits.
  if (cap) return total <= std::max<std::int64_t>(*cap, 0);
  return recommended <= 0 || total <= recommended;
}

std::int64_t recommendedWiredBytes() {
  return workingSetLimit(recommendedWorkingSetBytes()).value_or(0);
}

std::string WiredSumPolicy::identity() const {
  // The cap is part of the identity, so sum policies with different caps form separate groups and
  // don't see each other's tickets.
  return cap_ ? "sum:" + std::to_string(*cap_) : "sum";
}

std::int64_t WiredSumPolicy::limit(std::int64_t baseline,
                                   std::span<const std::int64_t> activeSizes) const {
  return cappedSumLimit(cap_, baseline + sum(activeSizes), recommendedWiredBytes());
}

bool WiredSumPolicy::canAdmit(std::int64_t baseline, std::span<const std::int64_t> activeSizes,
                              std::int64_t newSize) const {
  // A negative new size counts as 0, so it can't make room for itself.
  return cappedSumAdmits(cap_, baseline + sum(activeSizes) + std::max<std::int64_t>(newSize, 0),
                         recommendedWiredBytes());
}

std::int64_t WiredMaxPolicy::limit(std::int64_t baseline,
                                   std::span<const std::int64_t> activeSizes) const {
  // Starting from the baseline makes it the floor, and the result when there are no tickets.
  std::int64_t largest = baseline;
  for (std::int64_t size : activeSizes) largest = std::max(largest, size);
  return largest;
}

std::string WiredFixedPolicy::identity() const {
  return "fixed:" + std::to_string(bytes_);
}

WiredBudgetPolicy::WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap,
                                     uuid::UUID id)
    : baseBytes_(std::max<std::int64_t>(baseBytes, 0)), cap_(cap), identifier_(id) {}

std::string WiredBudgetPolicy::identity() const {
  // Base size and cap are left out: policies sharing an identifier fall into one group even when
  // those differ.
  return "budget:" + identifier_.uuidString();
}

std::int64_t WiredBudgetPolicy::limit(std::int64_t baseline,
                                      std::span<const std::int64_t> activeSizes) const {
  // Baseline 10, base 20 and tickets of 30 and 40 make a total of 100 before the cap applies.
  return cappedSumLimit(cap_, baseline + baseBytes_ + sum(activeSizes), recommendedWiredBytes());
}

bool WiredBudgetPolicy::canAdmit(std::int64_t baseline, std::span<const std::int64_t> activeSizes,
                                 std::int64_t newSize) const {
  return cappedSumAdmits(
      cap_, baseline + baseBytes_ + sum(activeSizes) + std::max<std::int64_t>(newSize, 0),
      recommendedWiredBytes());
}

}  // namespace VantrelCommon

std::size_t std::hash<VantrelCommon::WiredSumPolicy>::operator()(
    const VantrelCommon::WiredSumPolicy& p) const noexcept {
  return p.cap() ? std::hash<std::int64_t>{}(*p.cap()) : 0x9e3779b9u;
}
