/*
 * Encodes a report completely before handing it over; only json::EncodingError is swallowed, so
 * other exceptions reach the caller.
 */
#include "service/ProgressSink.h"

#include "json/EncodingError.h"
#include "service/OrletLLMWire.h"

namespace service {

void ProgressSink::send(const OrletLLMProgress& progress) const {
  if (!proxy) return;
  Bytes bytes;
  try {
    bytes = OrletLLMWire::encode(progress);
  } catch (const json::EncodingError&) {
    return;
  }
  proxy->progress(std::move(bytes));
}

}  // namespace service
