// The schema validator against the official JSON Schema test suite (Debian's
// json-schema-test-suite, draft 7, the newest it ships): every case of the files of the keywords
// the documents vocabulary checks gives the suite's verdict, apart from the groups listed below
// with their reason. The tool-call vocabulary may answer unknown, but never the wrong verdict.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "json/Parse.h"

namespace VantrelCommon {
namespace {

const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

// The files of the keywords the documents vocabulary checks ("default" and "definitions" hold
// annotations and containers).
const char* const kFiles[] = {
    "additionalProperties",
    "allOf",
    "anyOf",
    "boolean_schema",
    "const",
    "default",
    "definitions",
    "enum",
    "exclusiveMaximum",
    "exclusiveMinimum",
    "items",
    "maxItems",
    "maxLength",
    "maxProperties",
    "maximum",
    "minItems",
    "minLength",
    "minProperties",
    "minimum",
    "oneOf",
    "pattern",
    "properties",
    "ref",
    "required",
    "type",
    "uniqueItems",
};

// Groups ("file: group description") the validator does not decide, and why.
const std::map<std::string, std::string> kSkipped = {
    {"additionalProperties: additionalProperties being false does not allow other properties",
     "patternProperties is outside the vocabulary"},
    {"additionalProperties: non-ASCII pattern with additionalProperties",
     "patternProperties is outside the vocabulary"},
    {"properties: properties, patternProperties, additionalProperties interaction",
     "patternProperties is outside the vocabulary"},
    {"items: an array of schemas for items",
     "the tuple form of items (draft 7) is outside the vocabulary; 2020-12 writes prefixItems"},
    {"items: items with boolean schemas", "the tuple form of items (draft 7)"},
    {"ref: relative pointer ref to array", "the tuple form of items (draft 7)"},
    {"ref: ref overrides any sibling keywords",
     "siblings of $ref are checked, as in the 2019 and 2020 drafts; draft 7 ignores them"},
    {"ref: remote ref, containing refs itself", "a reference to a remote schema"},
    {"ref: Recursive references between schemas", "references relative to a $id"},
    {"definitions: valid definition", "checks against the remote draft 7 meta-schema"},
    {"definitions: invalid definition", "checks against the remote draft 7 meta-schema"},
};

using Kind = ToolSchemaValidator::Result::Kind;

const char* name(Kind kind) {
  return kind == Kind::valid ? "valid" : kind == Kind::invalid ? "invalid" : "unknown";
}

TEST(JSONSchemaTestSuite, TheValidatorGivesTheSuitesVerdictForItsKeywords) {
  if (!std::filesystem::is_directory(kSuite)) {
    GTEST_SKIP() << "the json-schema-test-suite package (installed by setup) is not at " << kSuite;
  }
  int checked = 0;
  std::set<std::string> skippedSeen;
  for (const char* file : kFiles) {
    const auto groups = json::parseFile(kSuite / (std::string(file) + ".json"));
    for (const auto& group : groups) {
      const std::string key = std::string(file) + ": " + group.at("description").get<std::string>();
      const bool skipped = kSkipped.contains(key);
      if (skipped) skippedSeen.insert(key);
      const LooseValue schema = LooseValue::parse(group.at("schema").dump());
      for (const auto& test : group.at("tests")) {
        SCOPED_TRACE(key + " / " + test.at("description").get<std::string>());
        const JSONValue data = JSONValue::from(LooseValue::parse(test.at("data").dump()));
        const Kind expected = test.at("valid").get<bool>() ? Kind::valid : Kind::invalid;
        const Kind documents = ToolSchemaValidator::validateValue(
                                   data, schema, "$", ToolSchemaValidator::Vocabulary::documents)
                                   .kind();
        const Kind tools = ToolSchemaValidator::validateValue(data, schema).kind();
        if (skipped) continue;
        if (tools != Kind::unknown) {
          EXPECT_EQ(name(tools), name(expected)) << "tool-call vocabulary";
        }
        EXPECT_EQ(name(documents), name(expected));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 250);
  for (const auto& [key, reason] : kSkipped) {
    EXPECT_TRUE(skippedSeen.contains(key)) << "no group " << key;
  }
}

// The suite's numbers beyond 64 bits, read as the file writes them: the documents vocabulary
// gives every verdict once it is given their exact values.
TEST(JSONSchemaTestSuite, BigNumbersAsWritten) {
  const auto path = kSuite / "optional" / "bignum.json";
  if (!std::filesystem::is_regular_file(path)) {
    GTEST_SKIP() << "the json-schema-test-suite package (installed by setup) is not at " << kSuite;
  }
  const std::string text = json::readFile(path, 1 << 20);
  const LooseValue suite = json::parseOrdered(text);
  const ExactTreeNumbers exact = exactIntegerLiterals(text, suite);
  int checked = 0;
  for (const auto& group : suite) {
    for (const auto& test : group.at("tests")) {
      SCOPED_TRACE(group.at("description").get<std::string>() + " / " +
                   test.at("description").get<std::string>());
      const LooseValue& data = test.at("data");
      const JSONValue value = JSONValue::from(data);
      const auto numbers = exactValueNumbers(data, value, exact);
      const Kind verdict =
          ToolSchemaValidator::validateValue(value, group.at("schema"), "$",
                                             ToolSchemaValidator::Vocabulary::documents,
                                             {.value = &numbers, .schema = &exact})
              .kind();
      EXPECT_EQ(name(verdict), name(test.at("valid").get<bool>() ? Kind::valid : Kind::invalid));
      ++checked;
    }
  }
  EXPECT_EQ(checked, 9);
}

}  // namespace
}  // namespace VantrelCommon
