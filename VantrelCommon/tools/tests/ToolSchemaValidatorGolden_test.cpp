// The validator's verdicts against those of a reference JSON Schema validator (jsonschema,
// Draft 2020-12) on generated schemas inside the supported subset (golden/, written by
// golden/make_validator_goldens.py).

#include <gtest/gtest.h>

#include <filesystem>

#include "TestPaths.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "json/Parse.h"
#include "json/Writer.h"

namespace VantrelCommon {
namespace {

TEST(ToolSchemaValidatorGolden, AgreesWithTheReferenceValidator) {
  const auto path = std::filesystem::path(kSourceDir) / "VantrelCommon" / "tools" / "tests" /
                    "golden" / "validator_cases.json";
  const auto document = json::parseOrdered(json::readFile(path, 16u << 20));
  const auto& cases = document.at("cases");
  // Keeps a truncated or nearly empty case file from passing just because the loop had little to
  // compare.
  ASSERT_GT(cases.size(), 500u);
  std::size_t valid = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto value = JSONValue::from(c.at("value"));
    const auto result = ToolSchemaValidator::validateValue(value, c.at("schema"));
    const bool expected = c.at("valid").get<bool>();
    valid += expected ? 1 : 0;
    // Checked apart from the verdict below: for a case expected to be invalid, an unknown result
    // would also differ from valid and so would pass unnoticed.
    EXPECT_NE(result.kind(), ToolSchemaValidator::Result::Kind::unknown)
        << "case " << i << ": " << json::write(c);
    EXPECT_EQ(result.kind() == ToolSchemaValidator::Result::Kind::valid, expected)
        << "case " << i << ": " << json::write(c) << "\n"
        << ToolSchemaValidator::describe(result.violations(), 10);
  }
  // Both outcomes must be well represented. With 600 cases, for example, the number of valid ones
  // has to lie between 121 and 479, so a validator that gives one answer throughout could not
  // agree with the file.
  EXPECT_GT(valid, cases.size() / 5);
  EXPECT_LT(valid, cases.size() * 4 / 5);
}

}  // namespace
}  // namespace VantrelCommon
