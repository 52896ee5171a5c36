/*
 * Pairs each failure kind with a fixed message through the private constructor, so callers can
 * branch on kind() and need not compare texts.
 */
#include "VantrelCommon/session/ChatSessionError.h"

namespace VantrelCommon {

ChatSessionError ChatSessionError::kvCacheConfigurationChanged(
    std::optional<KVCacheConfiguration> previous, std::optional<KVCacheConfiguration> requested) {
  // Both optionals are taken by value and moved into the error; an absent one stays absent, while
  // the other two factories leave both absent.
  return ChatSessionError(Kind::kvCacheConfigurationChanged,
                          "KV-cache configuration changed after the session cache was realized. "
                          "Clear the session or respond() to rebuild the cache from its retained "
                          "transcript.",
                          std::move(previous), std::move(requested));
}

ChatSessionError ChatSessionError::noCacheAvailable() {
  return ChatSessionError(
      Kind::noCacheAvailable,
      "No KV cache is available. Call respond() or streamResponse() before saveCache(to:).");
}

ChatSessionError ChatSessionError::emptyPreparedInput() {
  return ChatSessionError(Kind::emptyPreparedInput,
                          "The chat template produced no uncached tokens for generation.");
}

}  // namespace VantrelCommon
