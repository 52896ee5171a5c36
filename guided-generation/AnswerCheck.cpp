/*
 * Decides whether a finished answer is a document of its schema and words the reason when it is
 * not. The text is read twice: once into an ordered tree, and once by a streaming reader that
 * looks for repeated member keys, which a tree can no longer show. The tree then goes to the
 * schema validator together with the exact values of its integer literals. The first check that
 * fails supplies the message, so later checks can rely on the earlier ones.
 */
#include "guided-generation/AnswerCheck.h"

#include <set>
#include <vector>

#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "json/Parse.h"
#include "json/Writer.h"

namespace GuidedGeneration {
namespace {

using VantrelCommon::JSONValue;
using VantrelCommon::LooseValue;
using VantrelCommon::ToolSchemaValidator;

// A reader of valid JSON that finds the first member key one object holds twice: the reader
// keeps only the last of them, which the validation would see alone.
class RepeatedKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Each open object has its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} is caught at
  // the second "a".
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  // Returning false stops the reading, so `repeated` holds the first key found twice. The back of
  // the stack exists here, since a key comes only inside an open object.
  bool key(string_t& name) override {
    if (!keys_.back().insert(name).second) {
      repeated = name;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<std::string> answerViolation(std::string_view text, const LooseValue& schema,
                                           const VantrelCommon::ExactTreeNumbers* schemaNumbers) {
  LooseValue document;
  try {
    // An integer too long for a double is an integer still: its exact value is read below.
    document = json::parseOrdered(text, {.keepOverflowingNumbers = true});
  } catch (const json::ParseError& error) {
    return std::string("the answer is not valid JSON: ") + error.what();
  }
  // The return value is not needed: the text has already parsed, and only `repeated` matters.
  RepeatedKeys keys;
  nlohmann::json::sax_parse(text, &keys);
  if (keys.repeated) {
    return "the answer holds the member " + json::quoted(*keys.repeated) + " twice in one object";
  }

  const JSONValue value = JSONValue::from(document);
  const auto numbers = VantrelCommon::exactValueNumbers(
      document, value, VantrelCommon::exactIntegerLiterals(text, document));
  const auto result = ToolSchemaValidator::validateValue(
      value, schema, "$", ToolSchemaValidator::Vocabulary::documents,
      {.value = &numbers, .schema = schemaNumbers});
  switch (result.kind()) {
    case ToolSchemaValidator::Result::Kind::valid:
      return std::nullopt;
    // An undecided check counts as a violation, so an answer is never accepted on a schema that
    // could not be judged.
    case ToolSchemaValidator::Result::Kind::unknown:
      return std::string("the answer could not be checked against its schema");
    case ToolSchemaValidator::Result::Kind::invalid:
      break;
  }
  // An invalid result is taken to carry at least one violation. Only the first is spelled out:
  // with three, the message ends in "; and 2 more".
  const auto& violations = result.violations();
  const auto& first = violations.front();
  std::string detail =
      "the answer does not satisfy its schema: " + first.description() + " (" + first.keyword + ")";
  if (violations.size() > 1) detail += "; and " + std::to_string(violations.size() - 1) + " more";
  return detail;
}

}  // namespace GuidedGeneration
