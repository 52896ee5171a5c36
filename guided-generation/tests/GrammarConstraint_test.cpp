// The per-request grammar matcher: masks, commits, fast-forward, failures and compile bounds.
#include "guided-generation/GrammarConstraint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "guided-generation/GrammarCompileWorker.h"
#include "guided-generation/GrammarError.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "support/FakeTokenizer.h"
#include "support/HeldCompilations.h"
#include "support/ToyGrammarTokenizer.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::FakeTokenizer;
using GuidedGeneration::testing::toyGrammarTokenizer;
using GuidedGeneration::testing::toyTokenizer;
using Kind = GrammarError::Kind;

namespace {

const std::vector<std::string> kToyTexts = {"{",    "}", "\"", "a", "\"a\"", ":", " ",  "1", "12",
                                            "true", "x", ",",  "c", "d",     "e", "cd", "f", "ab"};

struct Toy {
  std::shared_ptr<FakeTokenizer> host = toyTokenizer(kToyTexts);
  std::shared_ptr<const GrammarTokenizer> grammar = toyGrammarTokenizer(*host);
  std::int32_t id(const std::string& text) const {
    return static_cast<std::int32_t>(host->id(text));
  }
};

bool allows(const MaskResult& mask, std::int32_t id) {
  return (mask.mask[id / 32] >> (id % 32)) & 1;
}

template <class F>
GrammarError grammarErrorOf(F&& f) {
  try {
    f();
  } catch (const GrammarError& error) {
    return error;
  }
  ADD_FAILURE() << "no GrammarError";
  return GrammarError(Kind::forkFailed, "");
}

const char* kObjectSchema =
    R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"],)"
    R"("additionalProperties":false})";

}  // namespace

TEST(GrammarConstraint, SchemaDocumentEndsThroughItsEndToken) {
  Toy toy;
  auto constraint = GrammarConstraint::fromJSONSchema(toy.grammar, kObjectSchema, true, toy.host);
  EXPECT_EQ(constraint->vocabSize(), 19);
  EXPECT_EQ(constraint->bitmaskWords(), 1);
  auto mask = constraint->computeMask();
  EXPECT_TRUE(mask.needsApply);
  EXPECT_FALSE(mask.isTerminated);
  EXPECT_TRUE(allows(mask, toy.id("{")));
  EXPECT_FALSE(allows(mask, toy.id("x")));
  EXPECT_FALSE(allows(mask, 0));

  for (const char* t : {"{", "\"a\"", ":", "12", "}"}) {
    auto commit = constraint->commitToken(toy.id(t));
    EXPECT_FALSE(commit.isTerminated) << t;
  }
  mask = constraint->computeMask();
  EXPECT_TRUE(allows(mask, 0));
  EXPECT_FALSE(mask.isTerminated);
  EXPECT_TRUE(constraint->commitToken(0).isTerminated);

  // After its end a grammar allows nothing (the engine itself would refuse to answer).
  mask = constraint->computeMask();
  EXPECT_TRUE(mask.isTerminated);
  EXPECT_TRUE(mask.needsApply);
  EXPECT_EQ(mask.mask, std::vector<std::int32_t>(1, 0));

  constraint->rollback(1);
  EXPECT_FALSE(constraint->computeMask().isTerminated);
}

TEST(GrammarConstraint, IdsPastTheVocabularyAreNeverAllowed) {
  Toy toy;
  // Any text at all: the engine allows every token it can, and says so by not asking to apply.
  auto constraint =
      GrammarConstraint::fromGrammar(toy.grammar, R"(root ::= [^]*)", std::nullopt, true, toy.host);
  auto mask = constraint->computeMask();
  ASSERT_EQ(mask.mask.size(), 1u);
  const auto word = static_cast<std::uint32_t>(mask.mask[0]);
  EXPECT_EQ(word >> toy.grammar->vocabSize(), 0u);
  EXPECT_TRUE(allows(mask, toy.id("x")));
}

TEST(GrammarConstraint, FailingCallsNameThemselvesAndTheirStatus) {
  Toy toy;
  auto constraint = GrammarConstraint::fromJSONSchema(toy.grammar, kObjectSchema, true, toy.host);
  auto rejected = grammarErrorOf([&] { constraint->commitToken(toy.id("x")); });
  EXPECT_EQ(rejected.kind(), Kind::commitFailed);
  EXPECT_EQ(std::string(rejected.what()),
            "xg_matcher_accept_token token=" + std::to_string(toy.id("x")) + " returned status -2");

  auto rollback = grammarErrorOf([&] { constraint->rollback(-1); });
  EXPECT_EQ(rollback.kind(), Kind::rollbackFailed);
  EXPECT_STREQ(rollback.what(), "xg_matcher_rollback n=-1 returned status -1");

  auto fork = grammarErrorOf([&] { constraint->clone(); });
  EXPECT_EQ(fork.kind(), Kind::forkFailed);
  EXPECT_STREQ(fork.what(), "xg_matcher_fork: Fork() not available in xgrammar v0.1.30");
  // The constraint goes on after its failures.
  EXPECT_TRUE(allows(constraint->computeMask(), toy.id("{")));
}

TEST(GrammarConstraint, FastForwardForcesTheTokensBeforeTheOneThatCompletesTheText) {
  Toy toy;
  struct Case {
    const char* grammar;
    bool fastForward;
    bool withHost;
    std::vector<std::string> forced;
  };
  const Case cases[] = {
      // "fed" re-encodes as f, e, d: the first two decode short of it and are forced.
      {R"(root ::= "ab" "fed" ("x" | "1"))", true, true, {"f", "e"}},
      // "cd" is one token that covers the text by itself: nothing is forced.
      {R"(root ::= "ab" "cd" ("x" | "1"))", true, true, {}},
      {R"(root ::= "ab" "fed" ("x" | "1"))", false, true, {}},
      {R"(root ::= "ab" "fed" ("x" | "1"))", true, false, {}},
  };
  for (const Case& c : cases) {
    auto constraint = GrammarConstraint::fromGrammar(
        toy.grammar, c.grammar, std::nullopt, c.fastForward, c.withHost ? toy.host : nullptr);
    auto commit = constraint->commitToken(toy.id("ab"));
    std::vector<std::int32_t> expected;
    for (const auto& t : c.forced) expected.push_back(toy.id(t));
    EXPECT_EQ(commit.tokens, expected) << c.grammar;
    EXPECT_FALSE(commit.isTerminated);
    EXPECT_EQ(constraint->fastForwardDisagreementCount(), 0);
  }
}

TEST(GrammarConstraint, LongForcedTextsAreForcedInBoundedPieces) {
  Toy toy;
  const auto x = toy.id("x");
  // 2000 forced bytes: 512 of them are re-encoded per commit, the last token left to the model.
  auto constraint = GrammarConstraint::fromGrammar(toy.grammar, R"(root ::= "ab" "x"{2000} "1")",
                                                   std::nullopt, true, toy.host);
  auto commit = constraint->commitToken(toy.id("ab"));
  EXPECT_EQ(commit.tokens, std::vector<std::int32_t>(511, x));
  EXPECT_EQ(constraint->commitToken(x).tokens.size(), 511u);

  // A pattern of a few bytes that forces six million characters (found by fuzzing the schema
  // compiler): the engine's walk stops at the bound, so every commit costs the same and memory
  // stays flat.
  auto huge = GrammarConstraint::fromJSONSchema(
      toy.grammar, R"({"type": "string", "pattern": "(a{6351}){1000}"})", true, toy.host);
  const auto a = toy.id("a");
  EXPECT_EQ(huge->commitToken(toy.id("\"")).tokens, std::vector<std::int32_t>(511, a));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(huge->commitToken(a).tokens.size(), 511u);
}

TEST(GrammarConstraint, ForcedTokenTheMatcherRejectsEndsTheFastForwardAndIsCounted) {
  // The engine reads the host's "e" as "z": the host's re-encoding of the forced text disagrees.
  auto host = toyTokenizer(kToyTexts);
  auto vocab = TokenizerVocabExtractor::extractForGrammar(*host);
  const auto e = static_cast<std::int32_t>(host->id("e"));
  vocab.vocab[e] = "z";
  const std::int64_t stops[] = {0};
  auto grammar = std::make_shared<GrammarTokenizer>(vocab, stops);
  auto constraint = GrammarConstraint::fromGrammar(grammar, R"(root ::= "ab" "fed" ("x" | "1"))",
                                                   std::nullopt, true, host);
  auto commit = constraint->commitToken(static_cast<std::int32_t>(host->id("ab")));
  const auto f = static_cast<std::int32_t>(host->id("f"));
  EXPECT_EQ(commit.tokens, (std::vector<std::int32_t>{f}));
  EXPECT_EQ(constraint->fastForwardDisagreementCount(), 1);
  // The matcher consumed exactly the accepted token: one step back it expects "fed" again.
  EXPECT_FALSE(allows(constraint->computeMask(), f));
  constraint->rollback(1);
  EXPECT_TRUE(allows(constraint->computeMask(), f));
}

TEST(GrammarConstraint, OnlySchemaFaultsAreInvalidSchemas) {
  Toy toy;
  struct Case {
    std::string schema;
    Kind kind;
    std::string message;  // a part of the message
  };
  const Case cases[] = {
      {R"({"type": )", Kind::invalidJSONSchema, "is not valid JSON"},
      {R"({"type": "no such type"})", Kind::invalidJSONSchema, "Unsupported type"},
      {R"({"type": "integer", "minimum": 5, "maximum": 1})", Kind::invalidJSONSchema,
       "minimum greater than maximum"},
      {std::string(200'000, ' ') + "{}", Kind::invalidJSONSchema,
       "the JSON schema is 200002 bytes long; at most 131072 bytes are accepted"},
      {std::string(100, '[') + std::string(100, ']'), Kind::invalidJSONSchema, "too deeply nested"},
  };
  for (const Case& c : cases) {
    auto error = grammarErrorOf(
        [&] { GrammarConstraint::fromJSONSchema(toy.grammar, c.schema, true, toy.host); });
    EXPECT_EQ(error.kind(), c.kind) << c.schema.substr(0, 60);
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }

  auto ebnf = grammarErrorOf([&] {
    GrammarConstraint::fromGrammar(toy.grammar, "root ::= (", std::nullopt, true, toy.host);
  });
  EXPECT_EQ(ebnf.kind(), Kind::constraintCompilationFailed);

  auto tagJSON = grammarErrorOf(
      [&] { GrammarConstraint::fromStructuralTag(toy.grammar, "{", true, toy.host); });
  EXPECT_EQ(tagJSON.kind(), Kind::invalidJSONSchema);
  auto tag = grammarErrorOf([&] {
    GrammarConstraint::fromStructuralTag(toy.grammar, R"({"type": "no_such_tag"})", true, toy.host);
  });
  EXPECT_EQ(tag.kind(), Kind::constraintCompilationFailed);
}

TEST(GrammarConstraint, StructuralTagAndEbnfRootRule) {
  Toy toy;
  auto tagged = GrammarConstraint::fromStructuralTag(
      toy.grammar,
      R"({"type": "structural_tag", "format": {"type": "const_string", "value": "ab"}})", true,
      toy.host);
  EXPECT_TRUE(allows(tagged->computeMask(), toy.id("ab")));
  auto rooted = GrammarConstraint::fromGrammar(toy.grammar, "other ::= \"x\"\nroot ::= \"f\"",
                                               "other", true, toy.host);
  EXPECT_TRUE(allows(rooted->computeMask(), toy.id("x")));
  EXPECT_FALSE(allows(rooted->computeMask(), toy.id("f")));
}

// The constraints over one tokenizer share its compiler and the grammars it compiled: each still
// gets the grammar of its own text, kind and root rule, and a matcher of its own.
TEST(GrammarConstraint, ConstraintsOverOneTokenizerEachGetTheirOwnTextsGrammar) {
  Toy toy;
  const auto schema = [&](const char* text) {
    return GrammarConstraint::fromJSONSchema(toy.grammar, text, true, toy.host);
  };
  const auto boolean = schema(R"({"type": "boolean"})");
  const auto integer = schema(R"({"type": "integer"})");
  const auto booleanAgain = schema(R"({"type": "boolean"})");
  EXPECT_TRUE(allows(boolean->computeMask(), toy.id("true")));
  EXPECT_FALSE(allows(integer->computeMask(), toy.id("true")));
  EXPECT_TRUE(allows(integer->computeMask(), toy.id("1")));
  ASSERT_FALSE(boolean->commitToken(toy.id("true")).isTerminated);
  EXPECT_TRUE(allows(boolean->computeMask(), 0));
  EXPECT_FALSE(allows(booleanAgain->computeMask(), 0));
  EXPECT_TRUE(allows(booleanAgain->computeMask(), toy.id("true")));
  EXPECT_FALSE(allows(booleanAgain->computeMask(), toy.id("1")));

  const char* grammar = "other ::= \"x\"\nroot ::= \"f\"";
  const auto other = GrammarConstraint::fromGrammar(toy.grammar, grammar, "other", true, toy.host);
  const auto root =
      GrammarConstraint::fromGrammar(toy.grammar, grammar, std::nullopt, true, toy.host);
  EXPECT_TRUE(allows(other->computeMask(), toy.id("x")));
  EXPECT_TRUE(allows(root->computeMask(), toy.id("f")));
  EXPECT_FALSE(allows(root->computeMask(), toy.id("x")));

  // A text compiled as one kind is compiled afresh as another: a schema is no structural tag.
  const auto tagged = grammarErrorOf([&] {
    GrammarConstraint::fromStructuralTag(toy.grammar, R"({"type": "boolean"})", true, toy.host);
  });
  EXPECT_EQ(tagged.kind(), Kind::constraintCompilationFailed);
}

// A schema of its own each time the test runs: one that did not compile in time stays refused.
std::string freshSchema() {
  static int round = 0;
  return R"({"type":"object","description":"round )" + std::to_string(++round) + R"("})";
}

bool engineWasBusy(const GrammarError& error) {
  return std::string(error.what()).find("still busy") != std::string::npos;
}

TEST(GrammarConstraint, CompilationOutOfTimeOrCancelledFailsTheRequest) {
  Toy toy;
  auto& host = toy.host;
  auto& grammar = toy.grammar;
  GrammarCompileLimits tight;
  tight.compileBudget = std::chrono::milliseconds(50);
  GrammarCompileLimits patient;
  patient.compileBudget = std::chrono::hours(1);
  GuidedGeneration::testing::HeldCompilations held;

  // Held while it compiles, the schema runs out of time.
  const std::string schema = freshSchema();
  const auto outOfTime = [&] {
    return grammarErrorOf(
        [&] { GrammarConstraint::fromJSONSchema(grammar, schema, true, host, tight); });
  };
  held.holdNext(1);
  GrammarError spent = outOfTime();
  EXPECT_EQ(spent.kind(), Kind::constraintCompilationFailed);
  EXPECT_STREQ(spent.what(),
               "the JSON schema did not compile within 50 ms; it is too complex for the grammar "
               "engine");
  held.waitUntilStarted(1);

  // The same text within no more time is refused without being compiled again.
  auto again = outOfTime();
  EXPECT_EQ(again.kind(), Kind::constraintCompilationFailed);
  EXPECT_STREQ(again.what(),
               "the JSON schema did not compile in time before; it is too complex for the grammar "
               "engine");
  EXPECT_EQ(held.started(), 1);
  // The abandoned compilation goes on beside the next ones, which do not wait for it; with more
  // time the same text compiles again.
  auto next = GrammarConstraint::fromJSONSchema(grammar, kObjectSchema, true, host);
  EXPECT_FALSE(next->computeMask().isTerminated);
  auto longer = GrammarConstraint::fromJSONSchema(grammar, schema, true, host, patient);
  EXPECT_TRUE(allows(longer->computeMask(), toy.id("{")));
  EXPECT_EQ(held.started(), 3);

  // Cancelled while it compiles, the request ends at once.
  std::stop_source stop;
  held.holdNext(1, [&] { stop.request_stop(); });
  EXPECT_THROW(GrammarConstraint::fromJSONSchema(grammar, kObjectSchema, true, host, patient,
                                                 stop.get_token()),
               runtime::CancellationError);
  held.waitUntilStarted(4);
  held.release();

  // With compilations given up on past the limit the engine is busy: a request waits for it as
  // long as it may wait and is told why, a cancelled one ends at once.
  held.abandon(kMaxAbandonedCompilations + 1);
  GrammarCompileLimits impatient;
  impatient.workerWait = std::chrono::milliseconds(50);
  auto busy = grammarErrorOf(
      [&] { GrammarConstraint::fromJSONSchema(grammar, kObjectSchema, true, host, impatient); });
  EXPECT_EQ(busy.kind(), Kind::constraintCompilationFailed);
  EXPECT_STREQ(busy.what(),
               "the grammar engine was still busy with an earlier grammar that did not compile "
               "in time; the JSON schema could not start compiling within 50 ms");
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_THROW(GrammarConstraint::fromJSONSchema(grammar, kObjectSchema, true, host, patient,
                                                 cancelled.get_token()),
               runtime::CancellationError);
  held.release();

  // Once the engine is free again, compiling works as before.
  auto constraint = GrammarConstraint::fromJSONSchema(grammar, kObjectSchema, true, host);
  EXPECT_FALSE(constraint->computeMask().isTerminated);
}

// The time a schema waits for the worker is no part of its budget: queued behind a slow grammar
// past that budget, it still has all of it once it starts, compiles, and is not remembered as one
// that ran out of time.
TEST(GrammarConstraint, ASchemaThatWaitedPastItsBudgetStillCompiles) {
  Toy toy;
  runtime::FakeClock clock;
  GrammarCompileLimits limits;
  limits.compileBudget = std::chrono::milliseconds(50);
  limits.clock = &clock;
  std::promise<void> slowStarted, releaseSlow;
  std::thread slow([&] {
    runOnCompileWorker(
        [&] {
          slowStarted.set_value();
          releaseSlow.get_future().wait();
          return CompileOutcome{};
        },
        [](CompileOutcome&) {}, {.budget = std::chrono::hours(1), .maxWait = std::chrono::hours(1)},
        {});
  });
  slowStarted.get_future().wait();

  GuidedGeneration::testing::HeldCompilations held;
  held.holdNext(1);
  const std::string schema = freshSchema();
  auto compiled = std::async(std::launch::async, [&] {
    return GrammarConstraint::fromJSONSchema(toy.grammar, schema, true, toy.host, limits);
  });
  clock.waitForSleepers(1);
  clock.advance(std::chrono::milliseconds(40));
  releaseSlow.set_value();
  slow.join();
  held.waitUntilStarted(1);
  // 80 ms after the request, 40 ms after the compilation started.
  clock.advance(std::chrono::milliseconds(40));
  held.release();
  EXPECT_TRUE(allows(compiled.get()->computeMask(), toy.id("{")));
  auto again = GrammarConstraint::fromJSONSchema(toy.grammar, schema, true, toy.host, limits);
  EXPECT_TRUE(allows(again->computeMask(), toy.id("{")));
}

// A schema whose references come back to it before any value is described accepts no document:
// it is the schema's fault. Recursion through a property compiles.
TEST(GrammarConstraint, AReferenceLoopIsAnInvalidSchema) {
  Toy toy;
  auto loop = grammarErrorOf([&] {
    GrammarConstraint::fromJSONSchema(
        toy.grammar, R"({"$defs": {"a": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})", true,
        toy.host);
  });
  EXPECT_EQ(loop.kind(), Kind::invalidJSONSchema);
  EXPECT_STREQ(loop.what(),
               "the JSON schema's $ref loops back to #/$defs/a before it describes any value");
  auto recursive = GrammarConstraint::fromJSONSchema(
      toy.grammar,
      R"({"type": "object", "properties": {"c": {"$ref": "#"}}, "additionalProperties": false})",
      true, toy.host);
  EXPECT_TRUE(allows(recursive->computeMask(), toy.id("{")));
}

// Each pattern's automaton doubles with every repetition (each written out, as the engine writes
// repetitions of up to 32): none of them would compile in hours.
// Stopped at their budget, however many come in a row, they leave the engine to the next schema.
TEST(GrammarConstraint, CompilationsPastTheirBudgetAreStoppedAndTheNextSchemaCompiles) {
  Toy toy;
  GrammarCompileLimits tight;
  tight.compileBudget = std::chrono::milliseconds(300);
  for (const char* letters : {"ab", "cd", "ef", "gh", "ij"}) {
    const std::string a(1, letters[0]);
    const std::string schema = R"({"type":"string","pattern":"[)" + std::string(letters) + "]*" +
                               a + "[" + letters + R"(]{30}"})";
    SCOPED_TRACE(schema);
    const auto spent = grammarErrorOf(
        [&] { GrammarConstraint::fromJSONSchema(toy.grammar, schema, true, toy.host, tight); });
    EXPECT_EQ(spent.kind(), Kind::constraintCompilationFailed);
    EXPECT_FALSE(engineWasBusy(spent)) << spent.what();
  }
  std::shared_ptr<GrammarConstraint> next;
  ASSERT_NO_THROW(
      next = GrammarConstraint::fromJSONSchema(toy.grammar, kObjectSchema, true, toy.host));
  EXPECT_TRUE(allows(next->computeMask(), toy.id("{")));
  waitForAbandonedCompilationsForTesting();
}

// How long a text takes to compile depends on the vocabulary: one that ran out of time over one
// grammar tokenizer is compiled again over another.
TEST(GrammarConstraint, ATextThatRanOutOfTimeIsTriedAgainOverAnotherVocabulary) {
  Toy first;
  Toy second;
  GrammarCompileLimits limits;
  limits.compileBudget = std::chrono::seconds(2);
  GuidedGeneration::testing::HeldCompilations held;
  const std::string schema = freshSchema();
  held.holdNext(1);
  const auto spent = grammarErrorOf(
      [&] { GrammarConstraint::fromJSONSchema(first.grammar, schema, true, first.host, limits); });
  EXPECT_EQ(spent.kind(), Kind::constraintCompilationFailed);
  held.waitUntilStarted(1);
  const auto again = grammarErrorOf(
      [&] { GrammarConstraint::fromJSONSchema(first.grammar, schema, true, first.host, limits); });
  EXPECT_NE(std::string(again.what()).find("did not compile in time before"), std::string::npos)
      << again.what();

  std::shared_ptr<GrammarConstraint> other;
  ASSERT_NO_THROW(
      other = GrammarConstraint::fromJSONSchema(second.grammar, schema, true, second.host, limits));
  EXPECT_TRUE(allows(other->computeMask(), second.id("{")));
  held.release();
}

// The engine words the failures of its own checks by its source code; the caller is told the
// reason alone.
TEST(GrammarConstraint, TheEnginesFailedChecksAreToldByTheirReason) {
  Toy toy;
  const struct {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"type": "integer", "minimum": 1e300})",
       "the grammar engine cannot compile it: Integer exceeds maximum limit"},
      {R"({"type": "string", "minLength": 5, "maxLength": 2})",
       "the grammar engine cannot compile it: In string schema, minLength 5 is greater than "
       "maxLength 2"},
      {R"({"type": "object", "properties": {"a": false}})",
       "the grammar engine cannot compile it: Schema should not be false: it cannot accept any "
       "value"},
      {R"({"type": "string", "maxLength": 1e20})",
       "the grammar engine cannot compile it: a keyword holds a value of the wrong kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto error = grammarErrorOf(
        [&] { GrammarConstraint::fromJSONSchema(toy.grammar, c.schema, true, toy.host); });
    EXPECT_EQ(error.kind(), Kind::invalidJSONSchema);
    EXPECT_STREQ(error.what(), c.message);
  }
}
