// Service host: the wire records that cross the boundary between the client and the
// service, and the one encoder and decoder for them. Not for: transport framing (see
// transport/), or anything about generating.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace service {

// Byte buffers on the wire are held in std::string.
using Bytes = std::string;

struct OrletLLMWire {
  // The client's signing identifier followed by ".LLM": the service's name and the
  // engine's log subsystem.
  static const std::string_view serviceName;
  static constexpr std::int64_t protocolVersion = 1;

  // Compact UTF-8 JSON, "/" written as "\/"; throws json::EncodingError for a non-finite
  // floating-point field.
  template <class T>
  static Bytes encode(const T& value) {
    return json::encode(value);
  }

  // Strict JSON; throws json::DecodingError.
  template <class T>
  static T decode(std::string_view bytes) {
    return json::decode<T>(bytes);
  }
};

}  // namespace service
