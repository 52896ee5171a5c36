// The guided loop over a scripted model and a real grammar on a toy vocabulary: closing phases,
// the whitespace penalty, stop rules, forced tokens, the budget, masks and log lines.
#include "guided-generation/GuidedGenerationLoop.h"

#include <gtest/gtest.h>

#include "guided-generation/ClosingTokenBias.h"
#include "guided-generation/GuidedGenerationDiagnosticSink.h"
#include "guided-generation/GuidedGenerationError.h"
#include "guided-generation/WhitespaceTokenBias.h"
#include "logging/LogOutput.h"
#include "runtime/Cancellation.h"
#include "support/FakeTokenizer.h"
#include "support/ScriptedModel.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::FakeTokenizer;
using GuidedGeneration::testing::scores;
using GuidedGeneration::testing::ScriptedModel;
namespace mx = mlx::core;

namespace {

// Ids: 0 "<eos>" (control, the end token), then these in order from 1.
const std::vector<std::string> kTexts = {"a", "x", "1", "\"",   " ", "ab",
                                         "f", "e", "d", "</s>", "b"};
constexpr std::int64_t A = 1, X = 2, ONE = 3, QUOTE = 4, SPACE = 5, AB = 6, F = 7, E = 8, D = 9,
                       SLASH_S = 10, B = 11, EOS = 0;

struct Outcome {
  std::int64_t count = -1;
  std::optional<GuidedGenerationError::Kind> error;
  std::string message;
  std::string text;
  std::vector<std::int64_t> sampled;
  std::vector<std::int64_t> forced;
};

struct Fixture {
  std::shared_ptr<FakeTokenizer> host;
  std::shared_ptr<GrammarTokenizer> grammar;
  std::shared_ptr<ScriptedModel> model;
  std::shared_ptr<GrammarConstraint> constraint;
  GuidedGenerationLoop::Options options;
  GuidedGenerationLoop::Model parts;
  std::function<bool(const std::string&)> emit = [](const std::string&) { return true; };

  // A grammar over the toy vocabulary, with logits `extraWidth` wider than it.
  Fixture(const std::string& ebnf, ScriptedModel::Script script, bool prefillReturnsLogits = false,
          std::shared_ptr<FakeTokenizer> tokenizer = nullptr,
          std::optional<TokenizerVocabExtractor::GrammarVocab> vocab = std::nullopt) {
    host = tokenizer ? tokenizer : GuidedGeneration::testing::toyTokenizer(kTexts);
    const std::int64_t stops[] = {EOS};
    grammar = std::make_shared<GrammarTokenizer>(
        vocab ? *vocab : TokenizerVocabExtractor::extractForGrammar(*host), stops);
    model = std::make_shared<ScriptedModel>(std::move(script), prefillReturnsLogits);
    constraint = GrammarConstraint::fromGrammar(grammar, ebnf, std::nullopt, true, host);
    options.vocabSize = grammar->vocabSize();
    parts = {model, host, {EOS}, {}};
  }

  int width(int extra = 3) const { return grammar->vocabSize() + extra; }

  void withClosingPhases(std::int64_t completion, std::int64_t hard) {
    const std::int64_t stops[] = {EOS};
    options.closingBias = ClosingTokenBias::compute(*host, stops);
    options.completionReserve = completion;
    options.hardReserve = hard;
  }
  void withWhitespacePenalty() {
    auto whitespace = WhitespaceTokenBias::compute(*host);
    options.whitespaceBias = whitespace.bias;
    options.whitespaceTokenIDs = whitespace.tokenIDs;
  }

  Outcome run(std::int64_t maxTokens) {
    options.maxTokens = maxTokens;
    Outcome outcome;
    GuidedGenerationDiagnosticSink sink;
    GuidedGenerationDiagnosticSink::Binding binding(sink);
    const VantrelCommon::LMInput input(mx::array({A, X, A, X}, {4}, mx::int32));
    try {
      outcome.count = GuidedGenerationLoop::run(input, parts, *constraint, options,
                                                [&](const std::string& piece) {
                                                  outcome.text += piece;
                                                  return emit(piece);
                                                });
    } catch (const GuidedGenerationError& error) {
      outcome.error = error.kind();
      outcome.message = error.what();
      outcome.count = error.generatedTokenCount();
    }
    outcome.sampled = sink.sampledTokenIDs();
    outcome.forced = sink.fastForwardTokenIDs();
    EXPECT_EQ(sink.generatedTokenCount(), outcome.count);
    return outcome;
  }
};

// The same row on every call.
ScriptedModel::Script always(std::vector<float> row) {
  return [row](int) { return row; };
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

TEST(GuidedGenerationLoop, ClosingPhasesStartAtTheirReserves) {
  const std::string anyText = R"(root ::= ("a" | "x" | "1" | "\"")*)";
  struct Case {
    std::map<std::int64_t, float> logits;
    std::int64_t completion, hard;
    int switchAt;  // the step from which "1" wins; 100 for never
  };
  // "a" gives way to "1" under the closing bias (+100); "x" only under the hard penalty.
  const Case cases[] = {
      {{{A, 60}, {ONE, 0}, {EOS, -1000}}, 25, 8, 75},
      {{{X, 150}, {ONE, 0}, {EOS, -1000}}, 25, 8, 92},
      // A hard reserve at least as large as the completion reserve starts first.
      {{{X, 150}, {ONE, 0}, {EOS, -1000}}, 8, 25, 75},
      // Without a hard reserve only the soft phase exists.
      {{{X, 150}, {ONE, 0}, {EOS, -1000}}, 25, 0, 100},
  };
  for (const Case& c : cases) {
    Fixture probe(anyText, nullptr);
    Fixture f(anyText, always(scores(probe.width(), c.logits, -50)));
    f.withClosingPhases(c.completion, c.hard);
    const Outcome outcome = f.run(100);
    const std::string first = c.logits.contains(A) ? "a" : "x";
    EXPECT_EQ(outcome.text, repeated(first, c.switchAt) + repeated("1", 100 - c.switchAt))
        << c.completion << " " << c.hard;
    EXPECT_EQ(outcome.error, GuidedGenerationError::Kind::incompleteOutput);
    EXPECT_EQ(outcome.count, 100);
  }
}

// The closing phases end the open value and then the document: a digit is favoured only where
// it begins or completes a number, the quote and the brackets only where they close something,
// and in the hard phase the end token once the document may end. Favouring every digit kept a
// number open to the budget, and a string too, digit after digit.
TEST(GuidedGenerationLoop, ClosingPhasesEndTheOpenValueAndTheDocument) {
  auto host = GuidedGeneration::testing::toyTokenizer({"[", "]", "\"", ",", "1", "a"});
  constexpr std::int64_t LEFT = 1, RIGHT = 2, Q = 3, COMMA = 4, DIGIT = 5, LETTER = 6;
  struct Case {
    const char* what;
    const char* schema;
    std::map<std::int64_t, float> logits;
    std::int64_t completion, hard;
    std::string text;
  };
  // A model that would write digits (or letters) for ever; 12 tokens, the closing phases from
  // the seventh on.
  const Case cases[] = {
      {"a number at the root, hard phase",
       R"({"type": "integer"})",
       {{DIGIT, 10}, {EOS, 5}},
       6,
       6,
       "111111"},
      {"a string at the root, soft phase",
       R"({"type": "string"})",
       {{DIGIT, 10}, {Q, 0}, {EOS, 5}},
       6,
       0,
       "\"11111\""},
      {"a string at the root, hard phase",
       R"({"type": "string"})",
       {{DIGIT, 10}, {Q, 0}, {EOS, 5}},
       6,
       6,
       "\"11111\""},
      {"numbers in an array",
       R"({"type": "array", "items": {"type": "integer"}})",
       {{LEFT, 1}, {DIGIT, 10}, {COMMA, 8}, {RIGHT, 2}, {EOS, 5}},
       6,
       6,
       "[11111]"},
      // The comma ends a number where an item must still come.
      {"too few numbers in an array",
       R"({"type": "array", "items": {"type": "integer"}, "minItems": 3})",
       {{LEFT, 1}, {DIGIT, 10}, {COMMA, 8}, {RIGHT, 2}, {EOS, 5}},
       6,
       6,
       "[11111,1,1]"},
      {"strings in an array",
       R"({"type": "array", "items": {"type": "string"}})",
       {{LEFT, 1}, {Q, 3}, {DIGIT, 10}, {LETTER, 9}, {COMMA, 4}, {RIGHT, 2}, {EOS, 5}},
       6,
       6,
       "[\"1111\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture probe("root ::= \"[\"", nullptr, false, host);
    Fixture f("root ::= \"[\"", always(scores(probe.width(), c.logits, -50)), false, host);
    f.constraint = GrammarConstraint::fromJSONSchema(f.grammar, c.schema, true, host);
    f.withClosingPhases(c.completion, c.hard);
    const Outcome outcome = f.run(12);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.error, std::nullopt) << outcome.message;
  }
}

// Made to write more items than it means to, a model tends to repeat one (here the empty string
// the closing phases lead to); where items must be unique, a repeated string item cannot end, so
// it becomes another. Repeated items made the answer check refuse the whole answer.
TEST(GuidedGenerationLoop, AStringItemThatRepeatsAnotherDoesNotEndWhereItemsAreUnique) {
  auto host = GuidedGeneration::testing::toyTokenizer({"[", "]", "\"", ",", "1", "a"});
  constexpr std::int64_t LEFT = 1, RIGHT = 2, Q = 3, COMMA = 4, DIGIT = 5, LETTER = 6;
  const auto row = [&](int width) {
    return scores(
        width, {{LEFT, -7}, {Q, 3}, {COMMA, -10}, {RIGHT, -8}, {EOS, 5}, {DIGIT, -5}, {LETTER, -6}},
        -50);
  };
  struct Case {
    const char* schema;
    std::string text;
    std::optional<GuidedGenerationError::Kind> error;
  };
  const Case cases[] = {
      {R"({"type": "array", "items": {"type": "string"}, "minItems": 3, "uniqueItems": true})",
       R"(["","1","11"])", std::nullopt},
      {R"({"$defs": {"tags": {"type": "array", "items": {"type": "string"}, "minItems": 3,
           "uniqueItems": true}}, "$ref": "#/$defs/tags"})",
       R"(["","1","11"])", std::nullopt},
      // Repeats are fine elsewhere.
      {R"({"type": "array", "items": {"type": "string"}, "minItems": 3})", R"(["","",""])",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Fixture probe("root ::= \"[\"", nullptr, false, host);
    Fixture f("root ::= \"[\"", always(row(probe.width())), false, host);
    f.constraint = GrammarConstraint::fromJSONSchema(f.grammar, c.schema, true, host);
    f.withClosingPhases(40, 40);
    const Outcome outcome = f.run(40);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.error, c.error) << outcome.message;
  }
}

TEST(GuidedGenerationLoop, WhitespacePenaltyAfterThreeInARowForTheRestOfTheRun) {
  const std::string grammar = R"(root ::= (" " | "a")*)";
  Fixture probe(grammar, nullptr);
  const int W = probe.width();
  Fixture f(grammar, [W](int call) {
    return call < 3 ? scores(W, {{SPACE, 100}, {A, 0}}, -50)
                    : scores(W, {{SPACE, 30}, {A, 10}}, -50);
  });
  f.withWhitespacePenalty();
  EXPECT_EQ(f.run(8).text, "   aaaaa");

  // Without the penalty the model keeps padding.
  Fixture plain(grammar, [W](int call) {
    return call < 3 ? scores(W, {{SPACE, 100}, {A, 0}}, -50)
                    : scores(W, {{SPACE, 30}, {A, 10}}, -50);
  });
  EXPECT_EQ(plain.run(8).text, "        ");
}

TEST(GuidedGenerationLoop, EndTokenEndsTheRunOnlyWhereTheGrammarCanEnd) {
  Fixture probe(R"(root ::= "ab")", nullptr);
  const int W = probe.width();
  // The document is complete: the end token ends the run, neither emitted nor counted.
  Fixture complete(R"(root ::= "ab")", [W](int call) {
    return scores(W, {{call == 0 ? AB : EOS, 10}}, -50);
  });
  Outcome outcome = complete.run(10);
  EXPECT_EQ(outcome.count, 1);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.text, "ab");

  // "</s>" ends the model's answer but is text to the grammar: the document is incomplete.
  const std::string open = R"(root ::= "a" [a-z<>/]* "b")";
  Fixture premature(open, [W](int call) {
    return scores(W, {{call == 0 ? A : SLASH_S, 10}}, -50);
  });
  premature.parts.extraEOSTokens = {"</s>"};
  outcome = premature.run(10);
  EXPECT_EQ(outcome.error, GuidedGenerationError::Kind::prematureEOS);
  EXPECT_EQ(outcome.count, 1);
  EXPECT_EQ(outcome.text, "a");

  // So is the unknown token.
  auto withUnknown = std::make_shared<FakeTokenizer>(
      std::vector<std::optional<std::string>>{"<eos>", "a", "x", "1", "\"", " ", "ab", "f", "e",
                                              "d", "</s>", "b"},
      std::set<std::int64_t>{EOS}, "<eos>", "</s>");
  Fixture unknown(
      open,
      [W](int call) {
        return scores(W, {{call == 0 ? A : SLASH_S, 10}}, -50);
      },
      false, withUnknown);
  EXPECT_EQ(unknown.run(10).error, GuidedGenerationError::Kind::prematureEOS);
}

TEST(GuidedGenerationLoop, ForcedTokensAreEmittedCountedAndFedInOrder) {
  const std::string grammar = R"(root ::= "ab" "fed" ("x" | "1"))";
  Fixture probe(grammar, nullptr);
  const int W = probe.width();
  auto script = [W](int call) {
    // The prompt's last token, then "ab" (forcing "f" and "e"), then "d", then "x".
    const std::int64_t pick[] = {AB, D, X, EOS};
    return scores(W, {{pick[std::min(call, 3)], 10}}, -50);
  };
  Fixture f(grammar, script);
  Outcome outcome = f.run(10);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.text, "abfedx");
  EXPECT_EQ(outcome.count, 5);
  EXPECT_EQ(outcome.sampled, (std::vector<std::int64_t>{AB, D, X}));
  EXPECT_EQ(outcome.forced, (std::vector<std::int64_t>{F, E}));
  // The prompt's last token, then one call per sampled token with the forced ones after it.
  EXPECT_EQ(f.model->decodeCalls,
            (std::vector<std::vector<std::int64_t>>{{X}, {AB, F, E}, {D}, {X}}));

  // A budget spent in the middle of the forced tokens: those before the limit count.
  Fixture spent(grammar, script);
  outcome = spent.run(2);
  EXPECT_EQ(outcome.error, GuidedGenerationError::Kind::incompleteOutput);
  EXPECT_EQ(outcome.text, "abf");
  EXPECT_EQ(outcome.count, 2);
}

TEST(GuidedGenerationLoop, IdsPastTheVocabularyAndControlTokensAreNeverPicked) {
  // Any text at all and no control token: the engine applies no mask.
  auto plain = std::make_shared<FakeTokenizer>(
      std::vector<std::optional<std::string>>{"<eos>", "a", "x", "1"}, std::set<std::int64_t>{},
      "<eos>");
  auto vocab = TokenizerVocabExtractor::extractForGrammar(*plain);
  // "x" stands for a control token the engine was given as text: the loop masks it itself.
  vocab.controlTokenIDs = {2};
  const int W = 4 + 3;
  Fixture f(R"(root ::= [^]*)", always(scores(W, {{6, 100}, {5, 90}, {2, 80}, {1, 10}}, -50)), true,
            plain, vocab);
  ASSERT_FALSE(f.constraint->computeMask().needsApply);
  EXPECT_EQ(f.run(3).text, "aaa");

  // Under an applied mask as well.
  Fixture probe(R"(root ::= ("a" | "x")*)", nullptr);
  Fixture masked(R"(root ::= ("a" | "x")*)",
                 always(scores(probe.width(), {{probe.width() - 1, 100}, {X, 5}}, -50)));
  EXPECT_EQ(masked.run(2).text, "xx");
}

TEST(GuidedGenerationLoop, BudgetEmitAndTerminationEdges) {
  Fixture probe(R"(root ::= "ab")", nullptr);
  const int W = probe.width();
  // No budget: set-up and prefill only.
  Fixture none(R"(root ::= "ab")", always(scores(W, {{AB, 10}})));
  Outcome outcome = none.run(0);
  EXPECT_EQ(outcome.error, GuidedGenerationError::Kind::incompleteOutput);
  EXPECT_EQ(outcome.count, 0);
  EXPECT_EQ(none.model->decodeCalls.size(), 1u);

  // A grammar that has ended before the run: nothing is written.
  Fixture ended(R"(root ::= "ab")", always(scores(W, {{AB, 10}})));
  ended.constraint->commitToken(AB);
  ended.constraint->commitToken(EOS);
  outcome = ended.run(5);
  EXPECT_EQ(outcome.count, 0);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.text, "");

  // The sink refuses the first piece: the run returns at once; the token was committed.
  Fixture refused(R"(root ::= "ab" "x")", always(scores(W, {{AB, 10}})));
  refused.emit = [](const std::string&) { return false; };
  outcome = refused.run(5);
  EXPECT_EQ(outcome.count, 0);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(outcome.text, "ab");
  auto mask = refused.constraint->computeMask();
  EXPECT_TRUE((mask.mask[0] >> X) & 1);
}

TEST(GuidedGenerationLoop, PrefillEitherWay) {
  Fixture probe(R"(root ::= "ab")", nullptr);
  const int W = probe.width();
  for (bool logits : {false, true}) {
    Fixture f(R"(root ::= "ab")",
              [W](int call) {
                return scores(W, {{call == 0 ? AB : EOS, 10}});
              },
              logits);
    std::vector<std::pair<int, int>> progress;
    f.options.prefill.progress = [&](int processed, int total) {
      progress.emplace_back(processed, total);
    };
    EXPECT_EQ(f.run(4).count, 1) << logits;
    // Four prompt positions and the token "ab" are in the caches.
    EXPECT_EQ(f.model->caches[0]->offset(), 5) << logits;
    if (logits) {
      EXPECT_EQ(f.model->decodeCalls, (std::vector<std::vector<std::int64_t>>{{AB}}));
    } else {
      EXPECT_EQ(f.model->preparedPositions, 3);
      // The chunk's report, then the whole prompt once its last token has run, as on the free
      // path.
      EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{3, 4}, {4, 4}}));
      EXPECT_EQ(f.model->decodeCalls, (std::vector<std::vector<std::int64_t>>{{X}, {AB}}));
    }
  }
}

TEST(GuidedGenerationLoop, CancellationStopsTheRunAtTheNextStep) {
  const std::string grammar = R"(root ::= ("a" | "x")*)";
  Fixture probe(grammar, nullptr);
  std::stop_source stop;
  Fixture f(grammar, always(scores(probe.width(), {{A, 10}})));
  f.options.prefill.cancellation = stop.get_token();
  int pieces = 0;
  f.emit = [&](const std::string&) {
    if (++pieces == 3) stop.request_stop();
    return true;
  };
  EXPECT_THROW(f.run(100), runtime::CancellationError);
  EXPECT_EQ(pieces, 3);
}

TEST(GuidedGenerationLoop, LogLines) {
  std::vector<std::string> lines;
  logging::ScopedTestSink capture([&](const logging::LogRecord& record) {
    EXPECT_EQ(record.category, "GuidedGenerationLoop");
    lines.push_back(record.message);
  });
  logging::setRevealPrivate(true);
  const std::string grammar = R"(root ::= ("a" | "x")* "b")";
  Fixture probe(grammar, nullptr);
  const int W = probe.width();
  Fixture f(grammar, [W](int call) { return scores(W, {{call < 50 ? A : B, 10}, {EOS, 5}}); });
  f.options.diagnosticLog = true;
  EXPECT_EQ(f.run(60).count, 51);
  logging::setRevealPrivate(false);

  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[Diag] token=0 isStop=F maskHas=0x")) << lines[0];
  EXPECT_EQ(lines[0].size(), std::string("[Diag] token=0 isStop=F maskHas=0x").size() + 16);
  auto progress = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[GuidedGen] token=50 ");
  });
  ASSERT_NE(progress, lines.end());
  EXPECT_TRUE(progress->ends_with("ms text=" + repeated("a", 50))) << *progress;
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[GuidedGen] Stop reason: EOS/unk tokenId=0 at token 51"),
            lines.end());
  EXPECT_TRUE(lines.back().starts_with("[GuidedGen] done tokens=51 elapsed=")) << lines.back();

  // A mask the engine does not apply shows as nil.
  lines.clear();
  auto plain = std::make_shared<FakeTokenizer>(
      std::vector<std::optional<std::string>>{"<eos>", "a"}, std::set<std::int64_t>{}, "<eos>");
  Fixture open(R"(root ::= [^]*)", always(scores(5, {{1, 10}})), false, plain);
  open.options.diagnosticLog = true;
  logging::setRevealPrivate(true);
  open.run(1);
  logging::setRevealPrivate(false);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[Diag] token=0 isStop=F maskHas=nil");
  // The step line is text and private like any other.
  lines.clear();
  Fixture hidden(R"(root ::= [^]*)", always(scores(5, {{1, 10}})), false, plain);
  hidden.options.diagnosticLog = true;
  hidden.run(1);
  EXPECT_EQ(lines.at(0), "<private>");
}

// The engine lets a number through at its exclusive bound: a model that writes the bound ends on
// a text its schema rejects, which is a failure naming the place and the keyword, not an answer.
TEST(GuidedGenerationLoop, AnAnswerItsSchemaRejectsIsAFailure) {
  auto host = GuidedGeneration::testing::toyTokenizer({"{", "}", "\"", "x", ":", "5", "6"});
  constexpr std::int64_t OPEN = 1, CLOSE = 2, Q = 3, KEY = 4, COLON = 5, FIVE = 6, SIX = 7;
  const std::string schema = R"({"type": "object", "properties": {"x": {"type": "number",
      "exclusiveMinimum": 5}}, "required": ["x"], "additionalProperties": false})";
  struct Case {
    std::int64_t digit;
    std::optional<GuidedGenerationError::Kind> error;
    std::string message;
  };
  const Case cases[] = {
      {FIVE, GuidedGenerationError::Kind::schemaViolation,
       "the answer does not satisfy its schema: $.x must be greater than 5 (exclusiveMinimum)"},
      {SIX, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digit);
    Fixture probe("root ::= \"{\"", nullptr, false, host);
    // Each allowed token in this order of preference writes {"x":D}.
    const auto row = scores(
        probe.width(),
        {{OPEN, 70}, {Q, 60}, {KEY, 50}, {COLON, 40}, {CLOSE, 30}, {c.digit, 20}, {EOS, -10}}, -50);
    Fixture f("root ::= \"{\"", always(row), false, host);
    f.constraint = GrammarConstraint::fromJSONSchema(f.grammar, schema, true, host);
    const Outcome outcome = f.run(20);
    EXPECT_EQ(outcome.text, std::string("{\"x\":") + (c.digit == FIVE ? "5" : "6") + "}");
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.message, c.message);
  }
}
