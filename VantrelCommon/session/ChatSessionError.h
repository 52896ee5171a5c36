#pragma once

#include <optional>
#include <stdexcept>

#include "VantrelCommon/cache/KVCacheConfiguration.h"

namespace VantrelCommon {

// The failures a chat session's caller can cause, with their fixed texts.
class ChatSessionError : public std::runtime_error {
 public:
  enum class Kind { kvCacheConfigurationChanged, noCacheAvailable, emptyPreparedInput };

  // The KV-cache settings no longer match the caches the session realized.
  static ChatSessionError kvCacheConfigurationChanged(
      std::optional<KVCacheConfiguration> previous, std::optional<KVCacheConfiguration> requested);
  // saveCache() before the caches exist.
  static ChatSessionError noCacheAvailable();
  // A round whose prompt left nothing to prefill.
  static ChatSessionError emptyPreparedInput();

  Kind kind() const { return kind_; }
  // kvCacheConfigurationChanged only: the realized and the requested configuration.
  const std::optional<KVCacheConfiguration>& previous() const { return previous_; }
  const std::optional<KVCacheConfiguration>& requested() const { return requested_; }
  std::string errorDescription() const { return what(); }

 private:
  ChatSessionError(Kind kind, const char* description,
                   std::optional<KVCacheConfiguration> previous = std::nullopt,
                   std::optional<KVCacheConfiguration> requested = std::nullopt)
      : std::runtime_error(description),
        kind_(kind),
        previous_(std::move(previous)),
        requested_(std::move(requested)) {}

  Kind kind_;
  std::optional<KVCacheConfiguration> previous_;
  std::optional<KVCacheConfiguration> requested_;
};

}  // namespace VantrelCommon
