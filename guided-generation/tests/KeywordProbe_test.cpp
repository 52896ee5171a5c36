// The keyword table probed on the pinned grammar engine: for every keyword a value it must reject
// and one it must accept, written through the engine directly, one character per token. What
// the engine lets through that the keyword rejects is either caught by the answer check
// (loosened) or refused before generating (ignored, unchecked), and the refusal names the
// keyword and its place.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "guided-generation/GrammarError.h"
#include "guided-generation/SchemaKeywordSupport.h"
#include "guided-generation/grammar-bridge/GrammarBridge.h"

using namespace GuidedGeneration;
using VantrelCommon::JSONValue;
using VantrelCommon::LooseValue;
using VantrelCommon::ToolSchemaValidator;

namespace {

// "<eos>" at id 0, then every printable ASCII character as a token of its own.
class Engine {
 public:
  // A token's id is its place in vocab_, so a character c gets the id c - ' ' + 1: the space is 1,
  // "a" is 97 - 32 + 1 = 66 and "~" is 95. With the end token that makes 96 entries. The admits
  // method repeats this sum, so the two must change together.
  Engine() {
    vocab_.push_back("<eos>");
    for (char c = ' '; c <= '~'; ++c) vocab_.emplace_back(1, c);
    // The pointers are taken once vocab_ is full. Taken while it still grew, they could be left
    // dangling when the vector moves its strings.
    std::vector<const char*> pointers;
    for (const auto& s : vocab_) pointers.push_back(s.c_str());
    // The place of "<eos>" in the vocabulary, passed as the single stop token. The admits method
    // sends the same id to ask whether the text may end.
    const int32_t eos = 0;
    // The constructor can use only the EXPECT form, since a fatal gtest assertion returns from its
    // function and is not allowed in a constructor. A failed set-up is thus recorded and the test
    // goes on.
    EXPECT_EQ(xg_tokenizer_info_new(pointers.data(), static_cast<int32_t>(pointers.size()),
                                    XG_VOCAB_RAW, &eos, 1, &info_),
              XG_OK);
    EXPECT_EQ(xg_grammar_compiler_new(info_, -1, &compiler_), XG_OK);
  }
  // Freed in the reverse order of creation, as the compiler was made from the tokenizer info.
  ~Engine() {
    xg_grammar_compiler_free(compiler_);
    xg_tokenizer_info_free(info_);
  }

  // Whether the engine's grammar for the schema takes the whole text and then its end.
  bool admits(const std::string& schema, const std::string& text) {
    // Both this handle and the matcher belong to the one call. The loop below leaves by break and
    // not by return, so the two frees at the end are reached for a refused text too.
    xg_compiled_grammar* compiled = nullptr;
    // A schema that does not compile is a test failure with the engine's own message, not a quiet
    // "rejected".
    EXPECT_EQ(xg_compile_json_schema(compiler_, schema.c_str(), &compiled), XG_OK)
        << (xg_last_error_message() ? xg_last_error_message() : "");
    xg_matcher* matcher = nullptr;
    EXPECT_EQ(xg_matcher_new(compiled, &matcher), XG_OK);
    // With no matcher the answer is false and no token is sent. The failure itself has already
    // been recorded by the expectation above.
    bool taken = matcher != nullptr;
    for (char c : text) {
      // Stops at the first refused character: the tokens after it would be judged from a state
      // that never took the whole prefix.
      if (!taken) break;
      // The constructor's numbering again: "1" is 49 - 32 + 1 = 18. The text must be printable
      // ASCII, since a line break would give 10 - 32 + 1 = -21, which is no token. Probe values
      // are therefore written on one line.
      taken = xg_matcher_accept_token(matcher, c - ' ' + 1) == XG_OK;
    }
    // Taking the characters is not enough, because a mere beginning such as "[1" can be taken as
    // well. The end token is accepted only where the value is complete, which is also how a
    // missing item or property shows up as a rejection.
    taken = taken && xg_matcher_accept_token(matcher, 0) == XG_OK;
    xg_matcher_free(matcher);
    xg_compiled_grammar_free(compiled);
    return taken;
  }

 private:
  std::vector<std::string> vocab_;
  xg_tokenizer_info* info_ = nullptr;
  xg_grammar_compiler* compiler_ = nullptr;
};

// A probe is useful only if its keyword alone decides between the two values. For minContains,
// [3,1] holds one 3, so it satisfies contains and falls short only of the minimum of 2. A value
// that broke another part of the schema would say nothing about the keyword.
struct Probe {
  const char* keyword;
  const char* schema;
  const char* rejected;  // a value the keyword rejects
  const char* accepted;  // a value it accepts
  // The keyword a refusal names when another refused one comes first.
  const char* refusedAs = nullptr;
};

// One probe per keyword of the table.
const std::vector<Probe> kProbes = {
    {"type", R"({"type": "integer"})", R"("a")", "1"},
    {"enum", R"({"enum": ["a", "b"]})", R"("c")", R"("a")"},
    {"const", R"({"const": "a"})", R"("b")", R"("a")"},
    {"anyOf", R"({"anyOf": [{"type": "integer"}, {"type": "boolean"}]})", R"("a")", "true"},
    // 1 is an integer and a number.
    {"oneOf", R"({"oneOf": [{"type": "integer"}, {"type": "number"}]})", "1", "1.5"},
    {"allOf", R"({"allOf": [{"type": "integer"}]})", R"("a")", "1"},
    {"$ref", R"({"$defs": {"n": {"type": "integer"}}, "$ref": "#/$defs/n"})", R"("a")", "1"},
    {"not", R"({"not": {"type": "integer"}})", "1", R"("a")"},
    {"if", R"({"if": {"const": 1}, "then": false})", "1", "2"},
    {"then", R"({"if": {"type": "integer"}, "then": {"minimum": 5}})", "1", "7", "if"},
    {"else", R"({"if": {"type": "integer"}, "else": {"type": "integer"}})", R"("a")", "3", "if"},
    {"$dynamicRef", R"({"$defs": {"n": {"type": "integer"}}, "$dynamicRef": "#/$defs/n"})",
     R"("a")", "1"},
    {"$recursiveRef", R"({"$defs": {"n": {"type": "integer"}}, "$recursiveRef": "#/$defs/n"})",
     R"("a")", "1"},
    {"minLength", R"({"type": "string", "minLength": 2})", R"("a")", R"("ab")"},
    {"maxLength", R"({"type": "string", "maxLength": 2})", R"("abc")", R"("ab")"},
    {"pattern", R"({"type": "string", "pattern": "^a+$"})", R"("ab")", R"("aa")"},
    {"minimum", R"({"type": "number", "minimum": 3})", "2", "3"},
    {"maximum", R"({"type": "number", "maximum": -3})", "-2", "-3"},
    {"exclusiveMinimum", R"({"type": "number", "exclusiveMinimum": 5})", "5", "5.5"},
    {"exclusiveMaximum", R"({"type": "number", "exclusiveMaximum": 6})", "6", "5.5"},
    {"multipleOf", R"({"type": "integer", "multipleOf": 7})", "10", "14"},
    {"items", R"({"type": "array", "items": {"type": "integer"}})", R"(["a"])", "[1]"},
    {"prefixItems", R"({"type": "array", "prefixItems": [{"type": "integer"}]})", R"(["a"])",
     "[1]"},
    {"minItems", R"({"type": "array", "items": {"type": "integer"}, "minItems": 2})", "[1]",
     "[1,2]"},
    {"maxItems", R"({"type": "array", "items": {"type": "integer"}, "maxItems": 1})", "[1,2]",
     "[1]"},
    {"uniqueItems", R"({"type": "array", "items": {"type": "integer"}, "uniqueItems": true})",
     "[1,1]", "[1,2]"},
    {"contains", R"({"type": "array", "items": {"type": "integer"}, "contains": {"const": 3}})",
     "[1]", "[3]"},
    {"minContains",
     R"({"type": "array", "items": {"type": "integer"}, "contains": {"const": 3},
         "minContains": 2})",
     "[3,1]", "[3,3]", "contains"},
    {"maxContains",
     R"({"type": "array", "items": {"type": "integer"}, "contains": {"const": 3},
         "maxContains": 1})",
     "[3,3]", "[3]", "contains"},
    {"unevaluatedItems", R"({"type": "array", "unevaluatedItems": {"type": "integer"}})",
     R"(["a"])", "[1]"},
    {"properties", R"({"type": "object", "properties": {"a": {"type": "integer"}}})",
     R"({"a":"x"})", R"({"a":1})"},
    {"required",
     R"({"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]})", "{}",
     R"({"a":1})"},
    {"additionalProperties",
     R"({"type": "object", "properties": {"a": {"type": "integer"}},
         "additionalProperties": false})",
     R"({"b":1})", R"({"a":1})"},
    {"minProperties",
     R"({"type": "object", "additionalProperties": {"type": "integer"}, "minProperties": 1})", "{}",
     R"({"a":1})"},
    {"maxProperties",
     R"({"type": "object", "additionalProperties": {"type": "integer"}, "maxProperties": 1})",
     R"({"a":1,"b":2})", R"({"a":1})"},
    {"patternProperties", R"({"type": "object", "patternProperties": {"^a": {"type": "integer"}}})",
     R"({"a":"x"})", R"({"a":1})"},
    {"propertyNames", R"({"type": "object", "propertyNames": {"maxLength": 1}})", R"({"ab":1})",
     R"({"a":1})"},
    {"unevaluatedProperties",
     R"({"type": "object", "properties": {"a": {"type": "integer"}},
         "unevaluatedProperties": false})",
     R"({"b":1})", R"({"a":1})"},
    {"dependentRequired",
     R"({"type": "object", "additionalProperties": {"type": "integer"},
         "dependentRequired": {"a": ["b"]}})",
     R"({"a":1})", R"({"a":1,"b":2})"},
    {"dependentSchemas",
     R"({"type": "object", "additionalProperties": {"type": "integer"},
         "dependentSchemas": {"a": {"required": ["b"]}}})",
     R"({"a":1})", R"({"a":1,"b":2})"},
    {"dependencies",
     R"({"type": "object", "additionalProperties": {"type": "integer"},
         "dependencies": {"a": ["b"]}})",
     R"({"a":1})", R"({"a":1,"b":2})"},
};

// The answer check's own opinion, formed without the engine. Only the kind is returned: valid,
// invalid, or unknown where the check cannot decide. The "$" is the name the check gives to the
// root of the value.
ToolSchemaValidator::Result::Kind verdict(const char* value, const char* schema) {
  return ToolSchemaValidator::validateValue(JSONValue::from(LooseValue::parse(value)),
                                            LooseValue::parse(schema), "$",
                                            ToolSchemaValidator::Vocabulary::documents)
      .kind();
}

// The refusal's message, or the empty text when the schema passes.
std::string refusal(const char* schema) {
  // A refusal shows itself only as an exception, which is turned into text here so that the tables
  // can compare it. An exception of another type is not caught and fails the test.
  try {
    refuseUnenforcedKeywords(LooseValue::parse(schema));
  } catch (const GrammarError& error) {
    // Checked in this one place, so the callers need to compare only the message.
    EXPECT_EQ(error.kind(), GrammarError::Kind::invalidJSONSchema);
    return error.what();
  }
  return {};
}

using Kind = ToolSchemaValidator::Result::Kind;

}  // namespace

// The loop runs over the support table and not over the probes, so a keyword added to the table
// without a probe fails here. The table's claim is then held against what the engine does: if a
// new engine version starts or stops enforcing a keyword, the expectation on admitsRejected fails
// and the table's entry has to follow.
TEST(KeywordProbe, EveryKeywordBehavesOnTheEngineAsTheTableSays) {
  Engine engine;
  std::map<std::string, const Probe*> probes;
  // Holds pointers into kProbes, which is constant and outlives the test. A keyword listed twice
  // would keep only its last probe, so keywords must be distinct.
  for (const auto& probe : kProbes) probes[probe.keyword] = &probe;
  for (const auto& support : schemaKeywordSupport()) {
    const std::string keyword(support.keyword);
    SCOPED_TRACE(keyword);
    // Fatal on purpose: the lookup below would otherwise insert a null pointer for the missing
    // keyword and then dereference it.
    ASSERT_TRUE(probes.contains(keyword)) << "no probe";
    const Probe& probe = *probes[keyword];
    // Asked for each kind of enforcement. Without it, a grammar that took nothing at all would
    // pass as one that enforces the keyword.
    EXPECT_TRUE(engine.admits(probe.schema, probe.accepted));
    const bool admitsRejected = engine.admits(probe.schema, probe.rejected);
    // The full message expected for the two refused kinds. The probe for "then" needs an "if" in
    // its schema, and that is the keyword named, so the text becomes "if at the root is not
    // supported".
    const std::string refused =
        std::string(probe.refusedAs ? probe.refusedAs : keyword) + " at the root is not supported";
    switch (support.enforcement) {
      // Engine and answer check must agree on both values, and the schema must pass without a
      // refusal.
      case Enforcement::enforced:
        EXPECT_FALSE(admitsRejected);
        EXPECT_EQ(refusal(probe.schema), "");
        EXPECT_EQ(verdict(probe.rejected, probe.schema), Kind::invalid);
        EXPECT_EQ(verdict(probe.accepted, probe.schema), Kind::valid);
        break;
      // The exclusive bounds show the case: with exclusiveMinimum 5 the engine can write 5, and
      // the check then finds it invalid. The schema is not refused, because the wrong answer is
      // still caught after generation.
      case Enforcement::loosened:
        // The grammar lets the value through; the answer check does not.
        EXPECT_TRUE(admitsRejected);
        EXPECT_EQ(refusal(probe.schema), "");
        EXPECT_EQ(verdict(probe.rejected, probe.schema), Kind::invalid);
        EXPECT_EQ(verdict(probe.accepted, probe.schema), Kind::valid);
        break;
      // No verdict is asked for here, since the refusal comes before there is an answer to check.
      case Enforcement::ignored:
        EXPECT_TRUE(admitsRejected);
        EXPECT_EQ(refusal(probe.schema), refused);
        break;
      // Differs from the ignored kind in the first expectation only: the engine does keep the
      // rejected value out, yet the schema is refused all the same.
      case Enforcement::unchecked:
        EXPECT_FALSE(admitsRejected);
        EXPECT_EQ(refusal(probe.schema), refused);
        break;
    }
  }
  // The loop has found a probe for each keyword of the table, so a larger map can only mean a
  // probe whose keyword the table lacks.
  EXPECT_EQ(probes.size(), schemaKeywordSupport().size())
      << "a probe for a keyword not in the table";
}

// Keywords the engine leaves out where they stand, although it enforces them elsewhere.
TEST(KeywordProbe, KeywordsTheEngineLeavesOutWhereTheyStandAreRefused) {
  Engine engine;
  // Here the rejected value is one the engine lets through although the schema forbids it. In the
  // $ref row, 5 is an integer as the definition asks but exceeds the maximum of 3 written beside
  // the reference.
  const struct {
    const char* schema;
    const char* rejected;
    const char* refusal;
  } cases[] = {
      {R"({"allOf": [{"type": "integer"}, {"type": "integer", "minimum": 3}]})", R"("x")",
       "allOf at the root is not supported with more than one subschema"},
      {R"({"$defs": {"n": {"type": "integer"}}, "$ref": "#/$defs/n", "maximum": 3})", "5",
       "maximum at the root is not supported beside $ref"},
      {R"({"type": "integer", "anyOf": [{"minimum": 0}, {"maximum": -5}]})", R"("x")",
       "type at the root is not supported beside anyOf"},
      {R"({"type": "string", "pattern": "^a+$", "maxLength": 2})", R"("aaaa")",
       "maxLength at the root is not supported beside pattern"},
      {R"({"type": "string", "format": "date", "maxLength": 5})", R"("2024-01-01")",
       "maxLength at the root is not supported beside format"},
      {R"({"type": "string", "format": "date", "pattern": "^1"})", R"("2024-01-01")",
       "pattern at the root is not supported beside format"},
      {R"({"minLength": 3})", R"("ab")", "minLength at the root is not supported without a type"},
      {R"({"required": ["a"]})", "{}", "required at the root is not supported without a type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // Proves that the refusal is needed. Should the engine come to enforce one of these
    // combinations, this line fails first.
    EXPECT_TRUE(engine.admits(c.schema, c.rejected));
    // Confirms that the value really breaks the schema: "2024-01-01", for one, has 10 characters
    // where maxLength allows 5.
    EXPECT_EQ(verdict(c.rejected, c.schema), Kind::invalid);
    EXPECT_EQ(refusal(c.schema), c.refusal);
  }
}

// Places are written as JSON pointers, in which "~" becomes "~0" and "/" becomes "~1", so the
// property "a/b~" appears as "a~1b~0". An array position is its index counted from 0. The root is
// spelled out as "at the root", since its pointer would be empty. Only the refusal is tested here,
// so no engine is built.
TEST(KeywordProbe, RefusalsNameThePlaceAndAnnotationsPass) {
  const struct {
    const char* schema;
    // The whole message, or the empty text for a schema that must pass. A keyword reached through
    // a reference is reported where it is defined, at /$defs/n, and not at the property that
    // refers to it.
    const char* refusal;
  } cases[] = {
      {R"({"type": "object", "properties": {"tags": {"type": "array", "contains": {}}}})",
       "contains at /properties/tags is not supported"},
      {R"({"type": "integer", "multipleOf": 7})", "multipleOf at the root is not supported"},
      {R"({"type": "object", "properties": {"a/b~": {"not": {}}}})",
       "not at /properties/a~1b~0 is not supported"},
      {R"({"type": "array", "prefixItems": [true, {"type": "array", "items": {"contains": {}}}]})",
       "contains at /prefixItems/1/items is not supported"},
      {R"({"anyOf": [{"type": "null"}, {"type": "object", "additionalProperties":
           {"type": "integer", "multipleOf": 2}}]})",
       "multipleOf at /anyOf/1/additionalProperties is not supported"},
      // Followed through references, each once, also when they loop.
      {R"({"$defs": {"n": {"$ref": "#", "if": {}}}, "type": "object",
           "properties": {"a": {"$ref": "#/$defs/n"}}})",
       "if at /$defs/n is not supported"},
      {R"({"type": "object", "properties": {"self": {"$ref": "#"}, "n": {"type": "number"}}})", ""},
      // Annotations, unknown words and data are never refused.
      {R"({"title": "T", "description": "D", "examples": [{"contains": {}}], "$comment": "c",
           "default": {"not": 1}, "x-vendor": {"multipleOf": 3}, "discriminator": "kind",
           "type": "object", "properties": {"day": {"type": "string", "format": "date"},
           "kind": {"type": "string", "enum": ["not", "if"]}}})",
       ""},
      // A definition nothing refers to is not read by the engine.
      {R"({"$defs": {"unused": {"contains": {}}}, "type": "integer"})", ""},
      // Only the listed values are written; the answer check catches one that breaks the rest.
      {R"({"type": "string", "enum": ["a", 1]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(refusal(c.schema), c.refusal);
  }
}

// References, patterns and keywords the answer check cannot follow would leave every answer
// unchecked: the check answers unknown for any value, so they are refused before anything is
// generated.
TEST(KeywordProbe, ReferencesPatternsAndKeywordsTheAnswerCheckCannotFollowAreRefused) {
  const struct {
    const char* schema;
    // For a pattern the message quotes the regular expression library's own error, offset
    // included. In "^[a-z]{1,100000}$" the number fills offsets 9 to 14, so the error stands at
    // 15. Rewording in that library would change these texts.
    const char* refusal;
  } cases[] = {
      {R"({"$defs": {"n": {"$anchor": "n", "type": "integer"}}, "$ref": "#n"})",
       R"(the $ref "#n" at the root is not supported: only references inside the schema ("#" or )"
       R"("#/" and a JSON pointer) are followed)"},
      {R"({"type": "object", "properties": {"a": {"$ref": "https://example.com/a.json"}}})",
       R"(the $ref "https://example.com/a.json" at /properties/a is not supported: only )"
       R"(references inside the schema ("#" or "#/" and a JSON pointer) are followed)"},
      {R"({"anyOf": [{"type": "null"}, {"$ref": "other.json#/$defs/n"}]})",
       R"(the $ref "other.json#/$defs/n" at /anyOf/1 is not supported: only references inside )"
       R"(the schema ("#" or "#/" and a JSON pointer) are followed)"},
      {R"({"$ref": "#/$defs/missing"})",
       R"(the $ref "#/$defs/missing" at the root names no place in the schema)"},
      // The check decodes "~1" to "/"; the engine looks the part up as it stands.
      {R"({"$defs": {"a/b": {"type": "integer"}, "a~1b": {"type": "string"}},
           "$ref": "#/$defs/a~1b"})",
       R"(the $ref "#/$defs/a~1b" at the root is not supported: the grammar engine reads its )"
       R"(escapes and array indices differently from the answer check)"},
      {R"({"type": "object", "properties": {"code": {"type": "string",
           "pattern": "^[a-z]{1,100000}$"}}})",
       R"(pattern at /properties/code is not supported by the answer check (Invalid regular )"
       R"(expression "^[a-z]{1,100000}$" at offset 15: number too big in {} quantifier))"},
      {R"({"type": "array", "items": {"enum": ["a"], "pattern": "(a"}})",
       R"(pattern at /items is not supported by the answer check (Invalid regular expression "(a" )"
       R"(at offset 2: missing closing parenthesis))"},
      // Keywords of older drafts that the check leaves unchecked.
      {R"({"type": "array", "prefixItems": [{"type": "integer"}], "additionalItems": false})",
       "additionalItems at the root is not supported"},
      {R"({"type": "object", "properties": {"n": {"type": "integer", "divisibleBy": 2}}})",
       "divisibleBy at /properties/n is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(refusal(c.schema), c.refusal);
  }
  // Without the refusal no answer could be checked.
  EXPECT_EQ(verdict("1", R"({"$defs": {"n": {"$anchor": "n"}}, "$ref": "#n"})"), Kind::unknown);
  // The value would fit the pattern's character class and length, so the unknown verdict comes
  // from the pattern, which cannot be compiled, and not from the value.
  EXPECT_EQ(verdict(R"("abc")", R"({"type": "string", "pattern": "^[a-z]{1,100000}$"})"),
            Kind::unknown);
  EXPECT_EQ(verdict("[1]", R"({"type": "array", "additionalItems": false})"), Kind::unknown);
  // What both follow alike passes, through pointers and past escapes the engine need not decode.
  for (const char* schema : {
           R"({"$defs": {"n": {"type": "integer"}}, "$ref": "#/$defs/n"})",
           R"({"type": "object", "properties": {"next": {"$ref": "#"}}})",
           R"({"$defs": {"x y": {"type": "integer"}}, "$ref": "#/$defs/x y"})",
           R"({"type": "string", "pattern": "^[a-z]{1,64}$"})",
       }) {
    // The counterpart of the refused rows, which guards against refusing too much: the quantifier
    // up to 64 compiles where 100000 did not, and a space in a definition's name needs no
    // decoding.
    EXPECT_EQ(refusal(schema), "") << schema;
  }
}

// JSON Schema resolves the references under a "$id" against it; the engine and the answer check
// resolve every one from the root, so the grammar would write answers the schema rejects: a "$id"
// below the root is refused wherever it stands, one at the root passes.
TEST(KeywordProbe, AnIdentifierBelowTheRootIsRefused) {
  // Two definitions share the name "b": an integer at the root and a string enum under the "$id".
  // The reference in "w" means the inner one by the standard's rules but finds the outer one when
  // followed from the root.
  const char* sub = R"({"type": "object", "$defs": {"b": {"type": "integer"}},
      "properties": {"v": {"$id": "urn:example:sub", "type": "object",
          "$defs": {"b": {"type": "string", "enum": ["yes", "no"]}},
          "properties": {"w": {"$ref": "#/$defs/b"}}}}})";
  Engine engine;
  // The number -1 fits only the root's integer, so taking it shows which of the two definitions
  // the engine used.
  EXPECT_TRUE(engine.admits(sub, R"({"v":{"w":-1}})"));
  // The check gives no verdict on this schema, so the wrong answer would not be caught after
  // generation either.
  EXPECT_EQ(verdict(R"({"v":{"w":-1}})", sub), Kind::unknown);
  const std::string below =
      " is not supported below the root: references are resolved from the root of the schema";
  // The rows separate "$id" as a keyword from the same word as a property name or inside data such
  // as examples, default and const, which pass. Unlike other refused keywords, it is also refused
  // in a definition that nothing refers to, as in the "urn:x" row.
  const struct {
    const char* schema;
    // A string and not a pointer as in the other tables, because the text is joined with the
    // shared ending at run time and a pointer into that temporary would dangle.
    std::string refusal;
  } cases[] = {
      {sub, "$id at /properties/v" + below},
      {R"({"$defs": {"x": {"$id": "urn:x", "type": "string"}}, "type": "integer"})",
       "$id at /$defs/x" + below},
      {R"({"type": "array", "items": {"anyOf": [{"type": "null"}, {"$id": "b.json"}]}})",
       "$id at /items/anyOf/1" + below},
      {R"({"const": {"a": 1}, "properties": {"a": {"$id": "urn:a"}}})",
       "$id at /properties/a" + below},
      {R"({"$id": "https://example.com/root.json", "$defs": {"n": {"type": "integer"}},
           "$ref": "#/$defs/n"})",
       ""},
      {R"({"$id": "root.json", "type": "object", "properties": {"$id": {"type": "string"}}})", ""},
      {R"({"type": "object", "examples": [{"$id": "x"}], "default": {"$id": "y"},
           "properties": {"k": {"const": {"$id": "z"}}}})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(refusal(c.schema), c.refusal);
  }
}
