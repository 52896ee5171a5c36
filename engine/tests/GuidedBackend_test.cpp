// Requests with a JSON schema behind the service's real socket, with the real SmolLM2 folder:
// every answer is a document of its schema, and what cannot become one is a typed failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "TestPaths.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "support/EngineService.h"
#include "support/ModelFolderVariant.h"

namespace engine {
namespace {

using service::OrletLLMFailure;
using Stage = service::OrletLLMProgress::Stage;
using testing::describe;
using testing::EngineService;
using testing::isEngineFailureWith;
using testing::maxOutput;
using testing::ModelFolderVariant;
using testing::realModelFile;
using testing::request;
using VantrelCommon::LooseValue;
using VantrelCommon::ToolSchemaValidator;

const std::string& kModel = testing::realModelFolder();

constexpr const char* kPerson = R"({"type": "object", "properties": {
    "name": {"type": "string", "minLength": 1, "maxLength": 20},
    "age": {"type": "integer", "minimum": 0, "maximum": 150}},
  "required": ["name", "age"], "additionalProperties": false})";

constexpr const char* kTicket = R"({"type": "object", "properties": {
    "priority": {"enum": ["low", "normal", "high"]},
    "tags": {"type": "array", "items": {"type": "string", "maxLength": 12},
             "minItems": 1, "maxItems": 3},
    "urgent": {"type": "boolean"}},
  "required": ["priority", "tags", "urgent"], "additionalProperties": false})";

class GuidedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveRealModelFolder())
      GTEST_SKIP() << "the model folder of setup is not at " << kModel;
  }

  EngineService::Answer ask(const std::string& folder, const std::string& user,
                            const std::string& schema, std::int64_t maxOutputTokens = 64) {
    return service.call(request(folder, maxOutput(maxOutputTokens), std::nullopt,
                                "You answer with JSON.", user, schema));
  }

  EngineService service;
};

// Whether the text is a document of the schema, as the answer check reads it.
bool isDocumentOf(const std::string& text, const std::string& schema) {
  LooseValue document;
  try {
    document = LooseValue::parse(text);
  } catch (const std::exception&) {
    return false;
  }
  return ToolSchemaValidator::validateValue(VantrelCommon::JSONValue::from(document),
                                            LooseValue::parse(schema), "$",
                                            ToolSchemaValidator::Vocabulary::documents)
             .kind() == ToolSchemaValidator::Result::Kind::valid;
}

// A response is a document of its schema; anything else is a typed failure, and one that the
// answer check raised names the place and the keyword.
void expectDocumentOrFailure(const EngineService::Answer& answer, const std::string& schema) {
  if (answer.response) {
    EXPECT_TRUE(isDocumentOf(answer.response->text, schema)) << answer.response->text;
    return;
  }
  ASSERT_TRUE(answer.failure) << describe(answer);
  if (answer.failure->is<OrletLLMFailure::OutputIncomplete>()) return;
  EXPECT_TRUE(isEngineFailureWith(answer, "the answer does not satisfy its schema: $"))
      << describe(answer);
}

TEST_F(GuidedBackendTest, EveryAnswerIsADocumentOfItsSchema) {
  struct Case {
    const char* user;
    const char* schema;
  };
  const Case cases[] = {
      {"Alice is 31 years old.", kPerson},
      // The same model again: the grammar set-up is kept with it.
      {"The printer on floor 2 is on fire!", kTicket},
      // The first schema again, its grammar found compiled for the model.
      {"Bob is 42 years old.", kPerson},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto answer = ask(kModel, c.user, c.schema);
    ASSERT_TRUE(answer.response) << describe(answer);
    const auto& response = *answer.response;
    EXPECT_GT(response.outputTokens, 0);
    EXPECT_GT(response.promptTokens, 0);
    EXPECT_GE(response.generateSeconds, 0);
    EXPECT_EQ(response.loadSeconds > 0, first);
    first = false;
    LooseValue document;
    ASSERT_NO_THROW(document = LooseValue::parse(response.text)) << response.text;
    const auto verdict = ToolSchemaValidator::validateValue(
        VantrelCommon::JSONValue::from(document), LooseValue::parse(c.schema));
    EXPECT_EQ(verdict.kind(), ToolSchemaValidator::Result::Kind::valid) << response.text;

    // Progress as on the free path: the prompt read, then pieces written.
    ASSERT_GE(answer.progress.size(), 2u);
    const auto n = response.promptTokens;
    EXPECT_EQ(answer.progress[answer.progress[0] == Stage::loadingModel() ? 1 : 0],
              Stage::reading(0, n));
    EXPECT_NE(std::find(answer.progress.begin(), answer.progress.end(), Stage::reading(n, n)),
              answer.progress.end());
  }
}

TEST_F(GuidedBackendTest, SchemasTheEngineRefusesAndBudgetsTooSmallAreTypedFailures) {
  struct Case {
    const char* name;
    std::string schema;
    std::int64_t maxOutputTokens;
    OrletLLMFailure expected;
  };
  const Case cases[] = {
      {"not JSON", "{", 64,
       OrletLLMFailure::invalidSchema("the JSON schema is not valid JSON: unexpected end of input, "
                                      "expected an object key at line 1, column 2")},
      {"not a schema", R"({"type": "nonsense"})", 64,
       OrletLLMFailure::invalidSchema("Unsupported type \"nonsense\"")},
      // The engine's own failed checks are told by their reason, without its source code.
      {"huge bound", R"({"type": "integer", "minimum": 1e300})", 64,
       OrletLLMFailure::invalidSchema(
           "the grammar engine cannot compile it: Integer exceeds maximum limit")},
      {"lengths crossed", R"({"type": "string", "minLength": 5, "maxLength": 2})", 64,
       OrletLLMFailure::invalidSchema("the grammar engine cannot compile it: In string schema, "
                                      "minLength 5 is greater than maxLength 2")},
      {"false member", R"({"type": "object", "properties": {"a": false}})", 64,
       OrletLLMFailure::invalidSchema("the grammar engine cannot compile it: Schema should not "
                                      "be false: it cannot accept any value")},
      // The document needs more than three tokens: the budget runs out before it is complete.
      {"budget", kPerson, 3, OrletLLMFailure::outputIncomplete(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(kModel, "Alice is 31 years old.", c.schema, c.maxOutputTokens);
    ASSERT_TRUE(answer.failure) << describe(answer);
    EXPECT_EQ(*answer.failure, c.expected) << answer.failure->what();
  }
}

// The real model with no end-of-sequence token anywhere.
ModelFolderVariant withoutEndTokens() {
  auto configuration = realModelFile("config.json");
  configuration.erase("eos_token_id");
  auto tokenizerConfiguration = realModelFile("tokenizer_config.json");
  tokenizerConfiguration.erase("eos_token");
  return ModelFolderVariant({{"config.json", configuration},
                             {"generation_config.json", nlohmann::ordered_json::object()},
                             {"tokenizer_config.json", tokenizerConfiguration}});
}

TEST_F(GuidedBackendTest, AModelWithoutAnyEndTokenRefusesSchemasInsteadOfEndingOnTokenZero) {
  const ModelFolderVariant variant = withoutEndTokens();
  const auto answer = ask(variant.path(), "Alice is 31 years old.", kPerson);
  EXPECT_TRUE(isEngineFailureWith(answer, "the model has no end-of-sequence token"))
      << describe(answer);
}

// What the guided requests of one model share goes with it: the next model's is its own.
TEST_F(GuidedBackendTest, AModelSwitchBuildsTheGuidedSetUpOfTheNewModel) {
  const ModelFolderVariant endless = withoutEndTokens();
  const auto before = ask(kModel, "Alice is 31 years old.", kPerson);
  ASSERT_TRUE(before.response) << describe(before);
  const auto switched = ask(endless.path(), "Alice is 31 years old.", kPerson);
  EXPECT_TRUE(isEngineFailureWith(switched, "the model has no end-of-sequence token"))
      << describe(switched);
  const auto back = ask(kModel, "Alice is 31 years old.", kPerson);
  ASSERT_TRUE(back.response) << describe(back);
  EXPECT_GT(back.response->loadSeconds, 0);
  EXPECT_EQ(back.response->text, before.response->text);
}

// A model loaded by a free request has its guided set-up built ahead, for the guided request
// after it: the same answer, the same typed failure where the set-up fails, and a switch while it
// is built loads the next model.
TEST_F(GuidedBackendTest, TheSetUpBuiltAheadAfterAFreeLoadServesLikeOneBuiltOnRequest) {
  const ModelFolderVariant endless = withoutEndTokens();
  const auto firstGuided = ask(kModel, "Alice is 31 years old.", kPerson);
  ASSERT_TRUE(firstGuided.response) << describe(firstGuided);
  // Loads the folder (its answer, a length stop at 4 tokens or not, does not matter here).
  auto free = [&](const std::string& folder) {
    service.call(request(folder, maxOutput(4), std::nullopt, "", "Hello."));
  };
  free(endless.path());
  const auto failed = ask(endless.path(), "Alice is 31 years old.", kPerson);
  EXPECT_TRUE(isEngineFailureWith(failed, "the model has no end-of-sequence token"))
      << describe(failed);
  free(kModel);
  const auto ahead = ask(kModel, "Alice is 31 years old.", kPerson);
  ASSERT_TRUE(ahead.response) << describe(ahead);
  EXPECT_EQ(ahead.response->text, firstGuided.response->text);
  // Each load starts a build the next request's switch does not wait for an answer of.
  free(endless.path());
  free(kModel);
  free(endless.path());
  const auto afterSwitches = ask(endless.path(), "Alice is 31 years old.", kPerson);
  EXPECT_TRUE(isEngineFailureWith(afterSwitches, "the model has no end-of-sequence token"))
      << describe(afterSwitches);
}

TEST_F(GuidedBackendTest, AReferenceLoopIsAnInvalidSchemaAndTheNextRequestIsAnswered) {
  const auto loop = ask(
      kModel, "Alice is 31 years old.",
      R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})");
  ASSERT_TRUE(loop.failure) << describe(loop);
  EXPECT_EQ(*loop.failure,
            OrletLLMFailure::invalidSchema(
                "the JSON schema's $ref loops back to #/$defs/a before it describes any value"))
      << loop.failure->what();
  const auto next = ask(kModel, "Alice is 31 years old.", kPerson);
  EXPECT_TRUE(next.response) << describe(next);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Keywords the grammar leaves out, and references and patterns the answer check cannot follow
// (with them no answer could be checked).
TEST_F(GuidedBackendTest, KeywordsTheGrammarCannotEnforceAreRefusedBeforeGenerating) {
  struct Case {
    const char* schema;
    const char* detail;
  };
  const Case cases[] = {
      {R"({"type": "integer", "multipleOf": 7})", "multipleOf at the root is not supported"},
      {R"({"type": "array", "items": {"type": "string"}, "contains": {"const": "a"}})",
       "contains at the root is not supported"},
      {R"({"type": "object", "properties": {"tags": {"type": "array", "items": {"type": "string"},
          "contains": {"const": "cat"}}}, "required": ["tags"]})",
       "contains at /properties/tags is not supported"},
      {R"({"$defs": {"tag": {"$anchor": "tag", "type": "string"}}, "type": "object",
          "properties": {"tag": {"$ref": "#tag"}}, "required": ["tag"]})",
       R"(the $ref "#tag" at /properties/tag is not supported: only references inside the )"
       R"(schema ("#" or "#/" and a JSON pointer) are followed)"},
      {R"({"type": "object", "properties": {"tag": {"$ref": "https://example.com/tag.json"}},
          "required": ["tag"]})",
       R"(the $ref "https://example.com/tag.json" at /properties/tag is not supported: only )"
       R"(references inside the schema ("#" or "#/" and a JSON pointer) are followed)"},
      {R"({"type": "object", "properties": {"tag": {"type": "string",
          "pattern": "^[a-z]{1,100000}$"}}, "required": ["tag"]})",
       R"(pattern at /properties/tag is not supported by the answer check (Invalid regular )"
       R"(expression "^[a-z]{1,100000}$" at offset 15: number too big in {} quantifier))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto answer = ask(kModel, "Give me some tags for a blog post about cats.", c.schema);
    ASSERT_TRUE(answer.failure) << describe(answer);
    EXPECT_EQ(*answer.failure, OrletLLMFailure::invalidSchema(c.detail)) << describe(answer);
    // Refused before anything is generated.
    EXPECT_TRUE(std::none_of(answer.progress.begin(), answer.progress.end(), [](const auto& stage) {
      return std::holds_alternative<Stage::Writing>(stage.value);
    }));
  }
}

// Keywords the grammar loosens (an exclusive bound admits the bound itself, integer bounds admit
// some values past them, an array may repeat an item): each answer is a document of its schema or
// the engine failure.
TEST_F(GuidedBackendTest, AnswersOfKeywordsTheGrammarLoosensAreCheckedBeforeTheyCount) {
  const char* schemas[] = {
      R"({"type": "object", "properties": {"x": {"type": "number", "exclusiveMinimum": 5,
          "exclusiveMaximum": 6}}, "required": ["x"]})",
      R"({"type": "object", "properties": {"age": {"type": "integer", "minimum": 0,
          "maximum": 150}}, "required": ["age"], "additionalProperties": false})",
      R"({"type": "object", "properties": {"tags": {"type": "array", "items": {"type": "string",
          "maxLength": 12}, "uniqueItems": true, "minItems": 2, "maxItems": 4}},
          "required": ["tags"], "additionalProperties": false})",
  };
  for (const char* schema : schemas) {
    SCOPED_TRACE(schema);
    expectDocumentOrFailure(
        ask(kModel, "The number is 5. Her age is 151. Tag this post about cats.", schema), schema);
  }
}

// A model that writes digits while it may: the closing phases end the number, and then the
// document, within the budget, and the answer is an integer however many digits it has. Digits
// favoured as closing kept the number open to the budget.
TEST_F(GuidedBackendTest, AnIntegerAnswerEndsAndIsAnInteger) {
  const char* schema = R"({"type": "integer"})";
  for (const char* user : {"Give me a value.", "Pick a number."}) {
    SCOPED_TRACE(user);
    const auto answer = ask(kModel, user, schema, 256);
    ASSERT_TRUE(answer.response) << describe(answer);
    EXPECT_TRUE(isDocumentOf(answer.response->text, schema)) << answer.response->text;
  }
}

// Patterns whose automaton doubles with every repetition (each written out, as the engine writes
// repetitions of up to 32): none would compile in hours. Each is stopped at its budget, however
// many come in a row, and a sane schema after them is served.
TEST_F(GuidedBackendTest, SlowSchemasInARowAreStoppedAtTheirBudgetAndASaneOneIsServed) {
  for (const char* letters : {"ab", "cd", "ef", "gh", "ij"}) {
    const std::string schema = std::string(R"({"type": "string", "pattern": "[)") + letters + "]*" +
                               letters[0] + "[" + letters + R"(]{30}"})";
    SCOPED_TRACE(schema);
    const auto slow = ask(kModel, "Alice is 31 years old.", schema);
    EXPECT_TRUE(isEngineFailureWith(slow, "did not compile within 20000 ms")) << describe(slow);
  }
  const auto sane = ask(kModel, "Alice is 31 years old.", kPerson);
  ASSERT_TRUE(sane.response) << describe(sane);
  EXPECT_TRUE(isDocumentOf(sane.response->text, kPerson)) << sane.response->text;
}

// The recorded outcome among `records` that is the answer: the same document, or the same
// failure. Null when none is.
const LooseValue* recordOf(const EngineService::Answer& answer, const LooseValue& records) {
  LooseValue document;
  if (answer.response) {
    try {
      document = LooseValue::parse(answer.response->text);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  for (const auto& record : records) {
    if (answer.response && record.contains("text") &&
        LooseValue::parse(record.at("text").get<std::string>()) == document) {
      return &record;
    }
    if (!answer.response && record.contains("failure") &&
        record.at("failure").get<std::string>() == describe(answer)) {
      return &record;
    }
  }
  return nullptr;
}

// Schemas of every common shape. engine/tests/heldout/make_answers.py asks for an answer under
// each and records every answer it was given with the verdict of Python's jsonschema, an
// independent validator. Here our check agrees with each recorded verdict, and a fifth of the set
// is asked again: each answer must be a recorded one that jsonschema found valid (or a recorded
// failure), so that an answer no validator vouched for never passes.
TEST_F(GuidedBackendTest, HeldOutSchemasAreAnsweredOnlyWithTheirDocuments) {
  const auto folder = std::filesystem::path(kSourceDir) / "engine/tests/heldout";
  const auto schemas = LooseValue::parse(std::ifstream(folder / "schemas.json"));
  const auto answers = LooseValue::parse(std::ifstream(folder / "answers.json"));
  ASSERT_EQ(schemas.size(), 40u);
  const char* writeTo = std::getenv("ORLET_HELDOUT_ANSWERS");
  LooseValue written = LooseValue::object();
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    const auto& entry = schemas[i];
    const auto name = entry.at("name").get<std::string>();
    const auto schema = entry.at("schema").dump();
    SCOPED_TRACE(name);
    const auto* records = VantrelCommon::looseEntry(answers, name);
    if (records == nullptr && !writeTo) ADD_FAILURE() << "no recorded answer";
    for (const auto& record : records ? *records : LooseValue::array()) {
      if (!record.contains("text")) continue;
      const auto text = record.at("text").get<std::string>();
      EXPECT_EQ(isDocumentOf(text, schema), record.at("jsonschema") == "valid")
          << text << ": jsonschema found it " << record.at("jsonschema");
    }
    if (!writeTo && i % 5 != 0) continue;
    const auto answer = ask(kModel, entry.at("prompt").get<std::string>(), schema, 96);
    written[name] = answer.response ? LooseValue{{"text", answer.response->text}}
                                    : LooseValue{{"failure", describe(answer)}};
    if (writeTo) continue;
    const auto* record = recordOf(answer, *records);
    if (record == nullptr) {
      ADD_FAILURE() << "an answer without a recorded verdict (record it with "
                       "engine/tests/heldout/make_answers.py): "
                    << describe(answer);
    } else if (record->contains("text")) {
      EXPECT_EQ(record->at("jsonschema"), "valid") << describe(answer);
    }
  }
  if (writeTo) std::ofstream(writeTo) << written.dump(1) << "\n";
}

}  // namespace
}  // namespace engine
