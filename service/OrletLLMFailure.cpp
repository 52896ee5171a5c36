/*
 * Gives the failure type its text, its comparison and its JSON form. forEachField names the
 * payload members of each case in one place, and description, equality and encoding are built on
 * it; decoding is written out separately and has to ask for the same labels. In JSON a failure is
 * an object with a single key, the case name, whose value holds the payload fields.
 */
#include "service/OrletLLMFailure.h"

#include <array>
#include <vector>

#include "service/WireText.h"

namespace service {
namespace {

using F = OrletLLMFailure;

// Indexed by value.index(), so entry i must name alternative i of Value; otherwise a failure would
// be described and sent under another case's name. decode also passes this list on as the accepted
// keys.
constexpr std::array<std::string_view, 13> kCaseNames = {"modelNotFound",
                                                         "modelUnreadable",
                                                         "promptTooLong",
                                                         "invalidSchema",
                                                         "outputIncomplete",
                                                         "cancelled",
                                                         "unsupportedHardware",
                                                         "protocolMismatch",
                                                         "serviceRestarting",
                                                         "serviceUnavailable",
                                                         "timedOut",
                                                         "memoryPressure",
                                                         "engine"};

// Calls visit(label, field) for each payload member, in declaration order.
template <class Visit>
void forEachField(const F::Value& value, Visit&& visit) {
  // Cases without a branch, such as cancelled, have no fields and visit is not called for them. A
  // new payload type with fields needs a branch here, or they would be missing from the
  // description, the comparison and the JSON.
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, F::ModelNotFound>) {
          visit("path", payload.path);
        } else if constexpr (std::is_same_v<P, F::ModelUnreadable> ||
                             std::is_same_v<P, F::InvalidSchema> ||
                             std::is_same_v<P, F::ServiceUnavailable> ||
                             std::is_same_v<P, F::Engine>) {
          visit("detail", payload.detail);
        } else if constexpr (std::is_same_v<P, F::PromptTooLong>) {
          visit("tokens", payload.tokens);
          visit("limit", payload.limit);
        } else if constexpr (std::is_same_v<P, F::OutputIncomplete>) {
          visit("tokens", payload.tokens);
        } else if constexpr (std::is_same_v<P, F::ProtocolMismatch>) {
          visit("service", payload.service);
          visit("client", payload.client);
        } else if constexpr (std::is_same_v<P, F::TimedOut>) {
          visit("seconds", payload.seconds);
        }
      },
      value);
}

// For 9000 tokens and a limit of 8192 the text is promptTooLong(tokens: 9000, limit: 8192). A case
// without fields is its bare name, with no parentheses.
std::string describe(const F::Value& value) {
  std::string text(kCaseNames[value.index()]);
  std::string fields;
  forEachField(value, [&](std::string_view label, const auto& field) {
    if (!fields.empty()) fields += ", ";
    fields += std::string(label) + ": ";
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::string>) {
      fields += json::quoted(field, {.escapeSlashes = false});
    } else {
      fields += std::to_string(field);
    }
  });
  if (!fields.empty()) text += "(" + fields + ")";
  return text;
}

// Has no general body on purpose of safety at build time: using it for a payload type without a
// specialisation doesn't build.
template <class P>
P decodePayload(const json::KeyedContainer& c);

template <>
F::ModelNotFound decodePayload(const json::KeyedContainer& c) {
  return {c.required<std::string>("path")};
}
template <>
F::PromptTooLong decodePayload(const json::KeyedContainer& c) {
  return {c.required<std::int64_t>("tokens"), c.required<std::int64_t>("limit")};
}
template <>
F::OutputIncomplete decodePayload(const json::KeyedContainer& c) {
  return {c.required<std::int64_t>("tokens")};
}
template <>
F::ProtocolMismatch decodePayload(const json::KeyedContainer& c) {
  return {c.required<std::int64_t>("service"), c.required<std::int64_t>("client")};
}
template <>
F::TimedOut decodePayload(const json::KeyedContainer& c) {
  return {c.required<std::int64_t>("seconds")};
}

// Serves the four payload types whose single field is detail.
template <class P>
P decodeDetail(const json::KeyedContainer& c) {
  return P{c.required<std::string>("detail")};
}

}  // namespace

// The text is made from value_ because the parameter has been moved from by then. This needs
// value_ declared before description_, as members are initialised in declaration order.
OrletLLMFailure::OrletLLMFailure(Value value)
    : value_(std::move(value)), description_(describe(value_)) {}

std::string_view OrletLLMFailure::caseName() const noexcept {
  return kCaseNames[value_.index()];
}

std::span<const std::string_view> failureCaseNames() {
  return kCaseNames;
}

OrletLLMFailure OrletLLMFailure::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  const std::string key = c.singleCaseKey(kCaseNames, kTypeName);
  auto payload = c.nestedContainer(key);
  if (key == "modelNotFound") return F(decodePayload<ModelNotFound>(payload));
  if (key == "modelUnreadable") return F(decodeDetail<ModelUnreadable>(payload));
  if (key == "promptTooLong") return F(decodePayload<PromptTooLong>(payload));
  if (key == "invalidSchema") return F(decodeDetail<InvalidSchema>(payload));
  if (key == "outputIncomplete") return F(decodePayload<OutputIncomplete>(payload));
  if (key == "cancelled") return cancelled();
  if (key == "unsupportedHardware") return unsupportedHardware();
  if (key == "protocolMismatch") return F(decodePayload<ProtocolMismatch>(payload));
  if (key == "serviceRestarting") return serviceRestarting();
  if (key == "serviceUnavailable") return F(decodeDetail<ServiceUnavailable>(payload));
  if (key == "timedOut") return F(decodePayload<TimedOut>(payload));
  if (key == "memoryPressure") return memoryPressure();
  // Engine is the one name not tested for. A name added to kCaseNames without a test above would
  // end up here and be read as an engine failure.
  return F(decodeDetail<Engine>(payload));
}

bool operator==(const OrletLLMFailure& a, const OrletLLMFailure& b) {
  // Two values of the same case yield the same fields in the same order, so past this line both
  // lists have equal length and can be compared by index.
  if (a.value_.index() != b.value_.index()) return false;
  using Field = std::variant<std::string, std::int64_t>;
  std::vector<Field> fieldsA;
  std::vector<Field> fieldsB;
  forEachField(a.value_, [&](std::string_view, const auto& field) { fieldsA.emplace_back(field); });
  forEachField(b.value_, [&](std::string_view, const auto& field) { fieldsB.emplace_back(field); });
  for (std::size_t i = 0; i < fieldsA.size(); ++i) {
    const auto* textA = std::get_if<std::string>(&fieldsA[i]);
    const auto* textB = std::get_if<std::string>(&fieldsB[i]);
    // Text goes through canonicallyEqual instead of plain equality, numbers are compared as they
    // are. For outputIncomplete with 5 and 6 tokens both text pointers are null, and 5 != 6 makes
    // the failures unequal.
    if (textA && textB ? !canonicallyEqual(*textA, *textB) : fieldsA[i] != fieldsB[i]) return false;
  }
  return true;
}

// The labels written here come from forEachField and must stay the same as the names that
// decodePayload and decodeDetail require.
void OrletLLMFailure::encodePayload(json::Encoder& encoder) const {
  forEachField(value_,
               [&](std::string_view label, const auto& field) { encoder.encode(label, field); });
}

}  // namespace service

nlohmann::ordered_json json::Encoding<service::OrletLLMFailure>::encode(
    const service::OrletLLMFailure& failure) {
  json::Encoder payload;
  failure.encodePayload(payload);
  auto object = nlohmann::ordered_json::object();
  // A timedOut failure of 30 seconds becomes {"timedOut":{"seconds":30}}, the shape that decode
  // takes apart again by its single key.
  object[std::string(failure.caseName())] = payload.take();
  return object;
}
