// libFuzzer target for the wire records: every input is decoded as a request (the version
// first, as the connection handler does), a response, a progress report and a failure. A
// record that decodes must survive a round trip: encoded and decoded again it is equal.
// Refusing an input is fine; anything else (a crash, a sanitizer report, a record that does
// not round-trip) is a fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "json/EncodingError.h"
#include "service/ConnectionHandler.h"
#include "service/OrletLLMFailure.h"
#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "service/OrletLLMWire.h"

namespace {

using namespace service;

template <class Record>
void roundTrip(const Record& record) {
  Bytes bytes;
  try {
    bytes = OrletLLMWire::encode(record);
  } catch (const json::EncodingError&) {
    return;  // a non-finite number
  }
  if (!(OrletLLMWire::decode<Record>(bytes) == record)) {
    std::fprintf(stderr, "a record changed in a round trip: %s\n", bytes.c_str());
    std::abort();
  }
}

template <class Record>
void decodeAndRoundTrip(std::string_view bytes) {
  try {
    roundTrip(OrletLLMWire::decode<Record>(bytes));
  } catch (const json::DecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    roundTrip(decodeRequest(bytes));
  } catch (const OrletLLMFailure&) {
  } catch (const json::DecodingError&) {
  }
  decodeAndRoundTrip<OrletLLMResponse>(bytes);
  decodeAndRoundTrip<OrletLLMProgress>(bytes);
  decodeAndRoundTrip<OrletLLMFailure>(bytes);
  return 0;
}
