/*
 * Supplies the defaults of the cache base class, helpers over state arrays, and the text forms in
 * which caches save numbers and flags. Operations that a concrete cache must provide end in a
 * fatal stop. The parsers instead return an empty optional on bad text, leaving the error to the
 * caller, and both integer parsers share one sign and digit check.
 */
#include "VantrelCommon/cache/KVCache.h"

#include <mlx/ops.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "VantrelCommon/cache/KVCacheMask.h"

namespace VantrelCommon {

std::pair<mlx::core::array, mlx::core::array> BaseKVCache::update(const mlx::core::array&,
                                                                  const mlx::core::array&) {
  runtime::fatal("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(std::vector<mlx::core::array> state) {
  if (!state.empty()) runtime::fatal("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(std::vector<std::string> metaState) {
  // A single empty string is what the base metaState() returns, so a cache without meta state
  // accepts its own saved form; an empty list is refused.
  if (metaState.size() != 1 || !metaState.front().empty()) {
    runtime::fatal("This cache has no meta_state but a meta_state was set.");
  }
}

AttentionMaskMode BaseKVCache::makeMask(int n, std::optional<int> windowSize,
                                        bool returnArray) const {
  return defaultMaskChoice(n, offset_, windowSize, returnArray);
}

KVCachePtr BaseKVCache::copy() const {
  runtime::fatal("copy() must be implemented by subclass");
}

std::vector<mlx::core::array> cacheStateArrays(const KVCacheList& caches) {
  std::vector<mlx::core::array> arrays;
  for (const auto& cache : caches) {
    // state() returns a vector by value, so moving out of it empties only that temporary, not the
    // cache.
    for (auto& array : cache->state()) arrays.push_back(std::move(array));
  }
  return arrays;
}

mlx::core::array positionRange(const mlx::core::array& a, int start, int stop) {
  namespace mx = mlx::core;
  // Only axis 2 is narrowed: on a [1, 8, 10, 64] array, start 2 and stop 5 give [1, 8, 3, 64].
  mx::Shape lo(a.ndim(), 0);
  mx::Shape hi = a.shape();
  lo[2] = start;
  hi[2] = stop;
  return mx::slice(a, lo, hi);
}

std::string metaStateInteger(int64_t value) {
  return std::to_string(value);
}

std::string metaStateOptionalInteger(std::optional<int64_t> value) {
  return value ? std::to_string(*value) : std::string("None");
}

std::string metaStateBool(bool value) {
  return value ? "true" : "false";
}

namespace {

// Splits an optional sign from the digits; false when the rest is not one or more digits.
bool splitSign(const std::string& text, bool& negative, std::string_view& digits) {
  std::string_view view(text);
  negative = false;
  if (!view.empty() && (view.front() == '+' || view.front() == '-')) {
    negative = view.front() == '-';
    view.remove_prefix(1);
  }
  if (view.empty()) return false;
  for (char c : view) {
    if (c < '0' || c > '9') return false;
  }
  digits = view;
  return true;
}

}  // namespace

std::optional<int64_t> parseMetaStateInteger(const std::string& text) {
  bool negative = false;
  std::string_view digits;
  if (!splitSign(text, negative, digits)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The text is already known to be all digits, so what can fail here is a value beyond 64 bits.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > maxPositive + 1) return std::nullopt;
    // The magnitude 2^63 does not fit a signed 64-bit integer, so the minimum is returned directly
    // instead of by negating a cast value.
    if (magnitude == maxPositive + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > maxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> parseMetaStateUnsigned(const std::string& text) {
  bool negative = false;
  std::string_view digits;
  if (!splitSign(text, negative, digits)) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // "-0" gives 0 but "-1" gives nothing, rather than wrapping round to a huge value.
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::optional<bool> parseMetaStateBool(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

}  // namespace VantrelCommon
