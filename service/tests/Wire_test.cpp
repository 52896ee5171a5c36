/*
 * Pins the JSON text that OrletLLMWire writes for requests, responses, progress reports and
 * failures, and the values and errors it gives back when reading. Encoding is checked against
 * literal strings, so key order, escaping and the omission of empty optionals all count as part of
 * the format. Decoding is checked more loosely: unknown keys are ignored and absent optionals stay
 * empty. Malformed input goes through one helper that hands the thrown DecodingError back, so each
 * test can inspect its kind, path and description.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/DecodingError.h"
#include "json/EncodingError.h"
#include "service/OrletLLMFailure.h"
#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMResponse.h"
#include "service/OrletLLMWire.h"

namespace service {
namespace {

using Stage = OrletLLMProgress::Stage;
// Dereferenced during static initialization, before a test runs, so the literal must be a valid
// UUID. Its upper-case spelling matters, because the expected JSON below repeats it letter for
// letter.
const uuid::UUID kID = *uuid::UUID::parse("5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713");

// Decodes text that must be refused and returns the error by value. An exception of another type
// is not caught here and fails the calling test.
template <class T>
json::DecodingError decodingError(std::string_view text) {
  try {
    OrletLLMWire::decode<T>(text);
  } catch (const json::DecodingError& error) {
    return error;
  }
  // ADD_FAILURE records the failure without leaving the function, so a placeholder error still has
  // to be returned. The caller's checks then run against that placeholder, but the test has
  // already failed.
  ADD_FAILURE() << "decoded: " << text;
  return json::DecodingError::dataCorrupted({}, "none");
}

TEST(WireRequest, EncodesTheWorkedExampleExactly) {
  // The four limits are positional: 256 becomes maxOutputTokens and 512 becomes prefillStepSize.
  // The two empty limits and the empty language must leave no key in the output, not even a null.
  OrletLLMRequest request(kID, "/Library/Models/example", "Answer briefly.", "Name three colours.",
                          std::nullopt, R"({"type":"array","items":{"type":"string"}})",
                          {256, std::nullopt, 512, std::nullopt});
  // The constructor takes no version, so this checks the value it fills in by itself.
  EXPECT_EQ(request.protocolVersion, 1);
  // Slashes are written as \/ and the schema travels as an escaped string, not as a nested object.
  // A reader therefore has to parse jsonSchema a second time.
  EXPECT_EQ(
      OrletLLMWire::encode(request),
      R"({"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713","protocolVersion":1,)"
      R"("modelDirectory":"\/Library\/Models\/example","systemPrompt":"Answer briefly.",)"
      R"("userPrompt":"Name three colours.","jsonSchema":"{\"type\":\"array\",)"
      R"(\"items\":{\"type\":\"string\"}}","limits":{"maxOutputTokens":256,"prefillStepSize":512}})");
  EXPECT_EQ(OrletLLMWire::decode<OrletLLMRequest>(OrletLLMWire::encode(request)), request);
}

TEST(WireRequest, DecodingRules) {
  // The id is lower case here and must still equal kID. A null language and an absent jsonSchema
  // both read as empty, and unknown keys are skipped at the top level and inside limits.
  const auto request = OrletLLMWire::decode<OrletLLMRequest>(
      R"({"id":"5f0c2a9e-7b1d-4e36-9a8c-21d4b6e0f713","protocolVersion":7,"modelDirectory":"m",)"
      R"("systemPrompt":"s","userPrompt":"u","language":null,"extra":{"x":1},)"
      R"("limits":{"maxOutputTokens":4,"unknown":true}})");
  EXPECT_EQ(request.id, kID);
  // Decoding keeps a foreign version number rather than rejecting it, so comparing versions is
  // left to the code that receives the request.
  EXPECT_EQ(request.protocolVersion, 7);
  EXPECT_FALSE(request.language);
  EXPECT_FALSE(request.jsonSchema);
  EXPECT_EQ(request.limits, (OrletLLMLimits{4, std::nullopt, std::nullopt, std::nullopt}));
}

TEST(WireRequest, DecodingFailures) {
  // Holds the valid fields without braces, so each case can add its own id and limits and differ
  // from a good request in one place.
  const std::string base =
      R"("protocolVersion":1,"modelDirectory":"m","systemPrompt":"s","userPrompt":"u")";
  struct Case {
    std::string text;
    json::DecodingError::Kind kind;
    std::string what;
  };
  // Missing, null, malformed and wrongly typed fields each map to their own kind, and the message
  // carries the dotted path to the field. For a top-level array that path is empty, hence the bare
  // quotes. Text that is not JSON at all is reported without a path.
  const Case cases[] = {
      {"{" + base + R"(,"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713","limits":{}})",
       json::DecodingError::Kind::keyNotFound, "Missing field 'limits.maxOutputTokens'"},
      {"{" + base + R"(,"limits":{"maxOutputTokens":1}})", json::DecodingError::Kind::keyNotFound,
       "Missing field 'id'"},
      {"{" + base + R"(,"id":null,"limits":{"maxOutputTokens":1}})",
       json::DecodingError::Kind::valueNotFound, "Missing value at 'id'"},
      {"{" + base + R"(,"id":"not-a-uuid","limits":{"maxOutputTokens":1}})",
       json::DecodingError::Kind::dataCorrupted, "Invalid data at 'id'"},
      {"{" + base +
           R"(,"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713","limits":{"maxOutputTokens":"1"}})",
       json::DecodingError::Kind::typeMismatch, "Type mismatch at 'limits.maxOutputTokens'"},
      {"[1]", json::DecodingError::Kind::typeMismatch, "Type mismatch at ''"},
      {"{'id': 1}", json::DecodingError::Kind::dataCorrupted, "Invalid JSON"},
      // Not a limit of 0: a number the reader cannot hold.
      {"{" + base +
           R"(,"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713",)"
           R"("limits":{"maxOutputTokens":1e9223372036854775807}})",
       json::DecodingError::Kind::dataCorrupted, "Invalid JSON"},
  };
  for (const auto& c : cases) {
    const auto error = decodingError<OrletLLMRequest>(c.text);
    EXPECT_EQ(error.kind(), c.kind) << c.text;
    EXPECT_EQ(std::string(error.what()), c.what) << c.text;
  }
}

TEST(WireResponse, RoundTripsAndRefusesNonFiniteNumbers) {
  // A whole number of seconds is written without a fraction, so promptSeconds appears as 1 while
  // 0.5 and 2.25 keep theirs.
  OrletLLMResponse response{kID, "a/b", 3, 2, 0.5, 1, 2.25, 4096, "de"};
  const auto bytes = OrletLLMWire::encode(response);
  EXPECT_EQ(bytes, R"({"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713","text":"a\/b","promptTokens":3,)"
                   R"("outputTokens":2,"loadSeconds":0.5,"promptSeconds":1,"generateSeconds":2.25,)"
                   R"("peakMemoryBytes":4096,"language":"de"})");
  EXPECT_EQ(OrletLLMWire::decode<OrletLLMResponse>(bytes), response);
  // JSON has no spelling for infinity, so encoding must throw instead of writing text that no
  // reader could parse.
  response.loadSeconds = std::numeric_limits<double>::infinity();
  EXPECT_THROW(OrletLLMWire::encode(response), json::EncodingError);
  // NaN is unequal to itself, and the response's comparison must keep that, so a response holding
  // one does not even equal itself.
  response.loadSeconds = std::nan("");
  EXPECT_FALSE(response == response);
}

TEST(WireResponse, TextsCompareByCanonicalEquivalence) {
  // Here é is the single code point U+00E9, while b spells it as e followed by the combining
  // accent U+0301. The bytes differ but the texts must compare equal; dropping the accent must
  // still make them unequal.
  OrletLLMResponse a{kID, "caf\xC3\xA9", 0, 0, 0, 0, 0, 0, std::nullopt};
  OrletLLMResponse b = a;
  b.text = "cafe\xCC\x81";
  EXPECT_EQ(a, b);
  b.text = "cafe";
  EXPECT_NE(a, b);
}

TEST(WireProgress, StagesAreSingleKeyObjects) {
  EXPECT_EQ(OrletLLMWire::encode(OrletLLMProgress{kID, Stage::writing(16)}),
            R"({"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713","stage":{"writing":{"tokens":16}}})");
  for (const auto& stage : {Stage::loadingModel(), Stage::reading(3, 9), Stage::writing(16)}) {
    const OrletLLMProgress progress{kID, stage};
    EXPECT_EQ(OrletLLMWire::decode<OrletLLMProgress>(OrletLLMWire::encode(progress)), progress);
  }
  // Both payloads are empty, yet the error concerns the number of keys: that check comes before
  // any payload is read. The path stops at stage, the object holding the two keys.
  const auto error = decodingError<OrletLLMProgress>(
      R"({"id":"5F0C2A9E-7B1D-4E36-9A8C-21D4B6E0F713","stage":{"reading":{},"writing":{}}})");
  EXPECT_EQ(error.kind(), json::DecodingError::Kind::typeMismatch);
  EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
  EXPECT_EQ(json::pathString(error.codingPath()), "stage");
}

TEST(WireFailure, EncodesEveryCase) {
  // Cases without values still carry an empty object, so a reader finds the same shape everywhere.
  // A new failure case needs a row here to have its wire form pinned.
  const std::pair<OrletLLMFailure, std::string> cases[] = {
      {OrletLLMFailure::modelNotFound("/m"), R"({"modelNotFound":{"path":"\/m"}})"},
      {OrletLLMFailure::modelUnreadable("d"), R"({"modelUnreadable":{"detail":"d"}})"},
      {OrletLLMFailure::promptTooLong(9120, 8192),
       R"({"promptTooLong":{"tokens":9120,"limit":8192}})"},
      {OrletLLMFailure::invalidSchema("d"), R"({"invalidSchema":{"detail":"d"}})"},
      {OrletLLMFailure::outputIncomplete(7), R"({"outputIncomplete":{"tokens":7}})"},
      {OrletLLMFailure::cancelled(), R"({"cancelled":{}})"},
      {OrletLLMFailure::unsupportedHardware(), R"({"unsupportedHardware":{}})"},
      {OrletLLMFailure::protocolMismatch(1, 2), R"({"protocolMismatch":{"service":1,"client":2}})"},
      {OrletLLMFailure::serviceRestarting(), R"({"serviceRestarting":{}})"},
      {OrletLLMFailure::serviceUnavailable("d"), R"({"serviceUnavailable":{"detail":"d"}})"},
      {OrletLLMFailure::timedOut(5), R"({"timedOut":{"seconds":5}})"},
      {OrletLLMFailure::memoryPressure(), R"({"memoryPressure":{}})"},
      {OrletLLMFailure::engine("a/b"), R"({"engine":{"detail":"a\/b"}})"},
  };
  for (const auto& [failure, text] : cases) {
    EXPECT_EQ(OrletLLMWire::encode(failure), text);
    EXPECT_EQ(OrletLLMWire::decode<OrletLLMFailure>(text), failure) << text;
  }
  // Escaping slashes is only the writer's habit; an unescaped slash must decode to the same value.
  EXPECT_EQ(OrletLLMWire::decode<OrletLLMFailure>(R"({"engine":{"detail":"a/b"}})"),
            OrletLLMFailure::engine("a/b"));
  EXPECT_STREQ(OrletLLMFailure::promptTooLong(9120, 8192).what(),
               "promptTooLong(tokens: 9120, limit: 8192)");
  EXPECT_NE(OrletLLMFailure::engine("a"), OrletLLMFailure::engine("b"));
  EXPECT_NE(OrletLLMFailure::cancelled(), OrletLLMFailure::serviceRestarting());
}

TEST(WireFailure, DecodingRulesForEnumerations) {
  // Only known case names count towards the single key, so an extra comment key does no harm, and
  // neither does an unknown field inside the payload.
  for (const char* text : {R"({"cancelled":{}})", R"({"cancelled":{"note":1}})",
                           R"({"cancelled":{},"comment":"x"})"}) {
    EXPECT_EQ(OrletLLMWire::decode<OrletLLMFailure>(text), OrletLLMFailure::cancelled()) << text;
  }
  // No key, two known keys and one unknown key all give the same error. An unknown name counts as
  // zero cases, so {"other":{}} fails just as {} does.
  for (const char* text :
       {"{}", R"({"cancelled":{},"engine":{"detail":"x"}})", R"({"other":{}})"}) {
    const auto error = decodingError<OrletLLMFailure>(text);
    EXPECT_EQ(error.kind(), json::DecodingError::Kind::typeMismatch) << text;
    EXPECT_EQ(error.type(), "OrletLLMFailure");
    EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
    EXPECT_FALSE(error.underlyingError());
  }
  // Even a case without values needs an object as its payload: null counts as a missing value and
  // true as a wrong type.
  EXPECT_EQ(decodingError<OrletLLMFailure>(R"({"cancelled":null})").kind(),
            json::DecodingError::Kind::valueNotFound);
  EXPECT_EQ(decodingError<OrletLLMFailure>(R"({"cancelled":true})").kind(),
            json::DecodingError::Kind::typeMismatch);
  EXPECT_EQ(decodingError<OrletLLMFailure>("null").kind(),
            json::DecodingError::Kind::valueNotFound);
  // With the case settled, its payload follows the ordinary field rules, so the error names the
  // absent limit.
  const auto missing = decodingError<OrletLLMFailure>(R"({"promptTooLong":{"tokens":10}})");
  EXPECT_EQ(missing.kind(), json::DecodingError::Kind::keyNotFound);
  EXPECT_EQ(missing.key(), "limit");
}

}  // namespace
}  // namespace service
