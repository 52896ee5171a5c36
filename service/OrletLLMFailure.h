#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace service {

// The typed failure sent in place of a response, and thrown like any other error by the
// backend. The case and its payload are the whole information; what() only describes them
// for logs ("promptTooLong(tokens: 9120, limit: 8192)").
class OrletLLMFailure : public std::exception {
 public:
  struct ModelNotFound {
    std::string path;
  };
  struct ModelUnreadable {
    std::string detail;
  };
  struct PromptTooLong {
    std::int64_t tokens = 0;
    std::int64_t limit = 0;
  };
  struct InvalidSchema {
    std::string detail;
  };
  struct OutputIncomplete {
    std::int64_t tokens = 0;
  };
  struct Cancelled {};
  struct UnsupportedHardware {};
  struct ProtocolMismatch {
    std::int64_t service = 0;
    std::int64_t client = 0;
  };
  struct ServiceRestarting {};
  struct ServiceUnavailable {
    std::string detail;
  };
  struct TimedOut {
    std::int64_t seconds = 0;
  };
  struct MemoryPressure {};
  struct Engine {
    std::string detail;
  };

  // In declaration order; the index is the case's position.
  using Value =
      std::variant<ModelNotFound, ModelUnreadable, PromptTooLong, InvalidSchema, OutputIncomplete,
                   Cancelled, UnsupportedHardware, ProtocolMismatch, ServiceRestarting,
                   ServiceUnavailable, TimedOut, MemoryPressure, Engine>;

  explicit OrletLLMFailure(Value value);

  static OrletLLMFailure modelNotFound(std::string path) {
    return OrletLLMFailure(ModelNotFound{std::move(path)});
  }
  static OrletLLMFailure modelUnreadable(std::string detail) {
    return OrletLLMFailure(ModelUnreadable{std::move(detail)});
  }
  static OrletLLMFailure promptTooLong(std::int64_t tokens, std::int64_t limit) {
    return OrletLLMFailure(PromptTooLong{tokens, limit});
  }
  static OrletLLMFailure invalidSchema(std::string detail) {
    return OrletLLMFailure(InvalidSchema{std::move(detail)});
  }
  static OrletLLMFailure outputIncomplete(std::int64_t tokens) {
    return OrletLLMFailure(OutputIncomplete{tokens});
  }
  static OrletLLMFailure cancelled() { return OrletLLMFailure(Cancelled{}); }
  static OrletLLMFailure unsupportedHardware() { return OrletLLMFailure(UnsupportedHardware{}); }
  static OrletLLMFailure protocolMismatch(std::int64_t service, std::int64_t client) {
    return OrletLLMFailure(ProtocolMismatch{service, client});
  }
  static OrletLLMFailure serviceRestarting() { return OrletLLMFailure(ServiceRestarting{}); }
  static OrletLLMFailure serviceUnavailable(std::string detail) {
    return OrletLLMFailure(ServiceUnavailable{std::move(detail)});
  }
  static OrletLLMFailure timedOut(std::int64_t seconds) {
    return OrletLLMFailure(TimedOut{seconds});
  }
  static OrletLLMFailure memoryPressure() { return OrletLLMFailure(MemoryPressure{}); }
  static OrletLLMFailure engine(std::string detail) {
    return OrletLLMFailure(Engine{std::move(detail)});
  }

  const Value& value() const noexcept { return value_; }
  // The case name as written on the wire ("promptTooLong").
  std::string_view caseName() const noexcept;
  template <class Case>
  bool is() const noexcept {
    return std::holds_alternative<Case>(value_);
  }
  template <class Case>
  const Case* get() const noexcept {
    return std::get_if<Case>(&value_);
  }

  const char* what() const noexcept override { return description_.c_str(); }

  static constexpr std::string_view kTypeName = "OrletLLMFailure";
  static OrletLLMFailure decode(const json::Decoder& decoder);
  // Writes the payload members (none for a case without payload).
  void encodePayload(json::Encoder& encoder) const;

  // Same case and equal payloads; texts by canonical equivalence.
  friend bool operator==(const OrletLLMFailure& a, const OrletLLMFailure& b);

 private:
  Value value_;
  std::string description_;
};

// The thirteen case names in declaration order.
std::span<const std::string_view> failureCaseNames();

}  // namespace service

template <>
struct json::Encoding<service::OrletLLMFailure> {
  static nlohmann::ordered_json encode(const service::OrletLLMFailure& failure);
};
