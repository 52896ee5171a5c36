// The "$ref" loops of JSON schemas: references that come back to a schema before any value is
// described, and the recursion through properties and items that is no loop.
#include "guided-generation/SchemaReferenceLoop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace GuidedGeneration {
namespace {

TEST(SchemaReferenceLoop, LoopsAreFoundAndRecursionThroughValuesIsNot) {
  struct Case {
    const char* schema;
    std::optional<std::string> loop;
  };
  const Case cases[] = {
      {R"({"$ref": "#"})", "#"},
      {R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
           "$ref": "#/$defs/a"})",
       "#/$defs/a"},
      // Through the keywords that apply to the same value.
      {R"({"definitions": {"a": {"anyOf": [{"type": "string"}, {"$ref": "#/definitions/a"}]}},
           "$ref": "#/definitions/a"})",
       "#/definitions/a"},
      {R"({"allOf": [{"not": {"$ref": "#"}}]})", "#"},
      {R"({"if": {"$ref": "#/then"}, "then": {"$ref": "#/if"}})", "#/if"},
      // A loop the root never reaches is a loop still.
      {R"({"type": "integer", "$defs": {"x": {"oneOf": [{"$ref": "#/$defs/x"}]}}})", "#/$defs/x"},
      // Escaped pointers.
      {R"({"$defs": {"a/b": {"$ref": "#/$defs/a~1b"}}, "$ref": "#/$defs/a~1b"})", "#/$defs/a~1b"},
      {R"({"$defs": {"a b": {"$ref": "#/$defs/a%20b"}}, "$ref": "#/$defs/a%20b"})", "#/$defs/a b"},
      // Recursion that describes a value further down on each turn.
      {R"({"type": "object", "properties": {"next": {"$ref": "#"}}})", std::nullopt},
      {R"({"$defs": {"node": {"type": "array", "items": {"$ref": "#/$defs/node"}}},
           "$ref": "#/$defs/node"})",
       std::nullopt},
      {R"({"anyOf": [{"type": "null"}, {"type": "array", "prefixItems": [{"$ref": "#"}]}]})",
       std::nullopt},
      // Values that only look like schemas, and references the document cannot resolve.
      {R"({"const": {"$ref": "#/const"}})", std::nullopt},
      {R"({"enum": [{"allOf": [{"$ref": "#"}]}]})", std::nullopt},
      {R"({"$ref": "#/$defs/missing"})", std::nullopt},
      {R"({"$ref": "other.json#"})", std::nullopt},
      {R"({"$ref": "#anchor"})", std::nullopt},
      {R"({"$ref": "#/~2"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findReferenceLoop(nlohmann::json::parse(c.schema)), c.loop) << c.schema;
  }
}

}  // namespace
}  // namespace GuidedGeneration
