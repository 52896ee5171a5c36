#pragma once

// How much memory stays wired (resident) while generations hold tickets: a policy turns the
// baseline wired size and the sizes of the active tickets into the limit to apply, and says
// whether a new ticket may start now. Tickets are grouped by their policy's identity. The four
// policies of the core: the sum of the tickets (optionally capped), the largest ticket, a fixed
// limit, and a per-identifier budget on top of a base size. Policies are immutable values; any
// thread may call them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "uuid/UUID.h"

namespace VantrelCommon {

class WiredMemoryPolicy {
 public:
  virtual ~WiredMemoryPolicy() = default;

  // Equal identities are one policy: the manager groups tickets by it.
  virtual std::string identity() const = 0;
  // The wired limit in bytes for the baseline and the active tickets' sizes.
  virtual std::int64_t limit(std::int64_t baseline,
                             std::span<const std::int64_t> activeSizes) const = 0;
  // Whether a ticket of newSize bytes may start now; yes unless a policy says otherwise.
  virtual bool canAdmit(std::int64_t baseline, std::span<const std::int64_t> activeSizes,
                        std::int64_t newSize) const;
};

// The summing rule that the sum and budget policies share, with the device's recommended
// working-set size R given (0 for none): total = what is wired with the tickets.
// limit: min(max(cap, 0), total) with a cap, else total, lowered to R when R is positive and
// smaller. admits (total including the new ticket): total <= max(cap, 0) with a cap, else
// R <= 0 or total <= R.
std::int64_t cappedSumLimit(std::optional<std::int64_t> cap, std::int64_t total,
                            std::int64_t recommended);
bool cappedSumAdmits(std::optional<std::int64_t> cap, std::int64_t total, std::int64_t recommended);

// The device's recommended working set, read at each call, as the rules above take it.
std::int64_t recommendedWiredBytes();

class WiredSumPolicy final : public WiredMemoryPolicy {
 public:
  explicit WiredSumPolicy(std::optional<std::int64_t> cap = std::nullopt) : cap_(cap) {}

  std::optional<std::int64_t> cap() const { return cap_; }
  std::string identity() const override;
  std::int64_t limit(std::int64_t baseline,
                     std::span<const std::int64_t> activeSizes) const override;
  bool canAdmit(std::int64_t baseline, std::span<const std::int64_t> activeSizes,
                std::int64_t newSize) const override;

  bool operator==(const WiredSumPolicy& other) const { return cap_ == other.cap_; }

 private:
  std::optional<std::int64_t> cap_;
};

// The larger of the baseline and the largest ticket.
class WiredMaxPolicy final : public WiredMemoryPolicy {
 public:
  std::string identity() const override { return "max"; }
  std::int64_t limit(std::int64_t baseline,
                     std::span<const std::int64_t> activeSizes) const override;

  bool operator==(const WiredMaxPolicy&) const { return true; }
};

class WiredFixedPolicy final : public WiredMemoryPolicy {
 public:
  explicit WiredFixedPolicy(std::int64_t limit) : bytes_(limit) {}

  std::int64_t bytes() const { return bytes_; }
  std::string identity() const override;
  std::int64_t limit(std::int64_t, std::span<const std::int64_t>) const override { return bytes_; }

  bool operator==(const WiredFixedPolicy& other) const { return bytes_ == other.bytes_; }

 private:
  std::int64_t bytes_;
};

// The summing rule over baseline + baseBytes + the tickets; identified by its identifier alone.
class WiredBudgetPolicy final : public WiredMemoryPolicy {
 public:
  explicit WiredBudgetPolicy(std::int64_t baseBytes, std::optional<std::int64_t> cap = std::nullopt,
                             uuid::UUID id = uuid::UUID::random());

  std::int64_t baseBytes() const { return baseBytes_; }
  std::optional<std::int64_t> cap() const { return cap_; }
  const uuid::UUID& identifier() const { return identifier_; }
  std::string identity() const override;
  std::int64_t limit(std::int64_t baseline,
                     std::span<const std::int64_t> activeSizes) const override;
  bool canAdmit(std::int64_t baseline, std::span<const std::int64_t> activeSizes,
                std::int64_t newSize) const override;

  bool operator==(const WiredBudgetPolicy& other) const { return identifier_ == other.identifier_; }

 private:
  std::int64_t baseBytes_;
  std::optional<std::int64_t> cap_;
  uuid::UUID identifier_;
};

}  // namespace VantrelCommon

template <>
struct std::hash<VantrelCommon::WiredSumPolicy> {
  std::size_t operator()(const VantrelCommon::WiredSumPolicy& p) const noexcept;
};
template <>
struct std::hash<VantrelCommon::WiredMaxPolicy> {
  std::size_t operator()(const VantrelCommon::WiredMaxPolicy&) const noexcept { return 0; }
};
template <>
struct std::hash<VantrelCommon::WiredFixedPolicy> {
  std::size_t operator()(const VantrelCommon::WiredFixedPolicy& p) const noexcept {
    return std::hash<std::int64_t>{}(p.bytes());
  }
};
template <>
struct std::hash<VantrelCommon::WiredBudgetPolicy> {
  std::size_t operator()(const VantrelCommon::WiredBudgetPolicy& p) const noexcept {
    return std::hash<uuid::UUID>{}(p.identifier());
  }
};
