/*
 * Checks the helpers that read loosely written structured text: a scanner, a parser for JSON with
 * unquoted keys, and a reader for Python literals. The scanner finds separators and closing
 * brackets while skipping quoted text, escape-marker spans and nested brackets. The bare-key
 * parser is built on a scanner and rewrites its input as strict JSON, which its parse step then
 * turns into a value. Failure is an empty optional throughout, and nesting is bounded because the
 * input is model text of any depth.
 */
#include "VantrelCommon/tools/values/StructuredTextScanner.h"

#include <gtest/gtest.h>

#include "VantrelCommon/tools/values/BareKeyJSONParser.h"
#include "VantrelCommon/tools/values/PythonLiteral.h"

namespace VantrelCommon {
namespace {

// Builds expected values from JSON text, so a table can state them compactly.
LooseValue parse(std::string_view text) {
  return LooseValue::parse(text);
}

const StructuredTextScanner kDoubleQuotes{{"\""}, std::nullopt};
// The first member lists the quote characters and the second an optional marker that opens and
// closes a span by itself. The scanners hold no position, so the tests can share them as
// constants.
const StructuredTextScanner kGemma{{"\""}, "<escape>"};
const StructuredTextScanner kPythonic{{"'", "\""}, std::nullopt};

TEST(StructuredTextScanner, FirstTopLevelIndex) {
  EXPECT_EQ(kDoubleQuotes.firstTopLevelIndex(":", R"("a:b":c)"), 5u);
  // The marker takes 8 bytes on each side of the 3-byte text, which puts the outer colon at 19.
  EXPECT_EQ(kGemma.firstTopLevelIndex(":", "<escape>a:b<escape>:c"), 19u);
  // The searched text may itself be an opening bracket: the brace at 3 sits inside the
  // parentheses, while the one at 7 is found before it adds a level.
  EXPECT_EQ(kDoubleQuotes.firstTopLevelIndex("{", "a(b{c}){d}"), 7u);
  EXPECT_EQ(kDoubleQuotes.firstTopLevelIndex(":", "(a:b)"), std::nullopt);
  // A backslash before the quote keeps quoted text open; outside quotes it does nothing.
  EXPECT_EQ(kDoubleQuotes.firstTopLevelIndex(":", R"("a\":b":c)"), 7u);
  EXPECT_EQ(kDoubleQuotes.firstTopLevelIndex(":", R"(a\:b)"), 2u);
  // An escape-marker span that never closes hides everything after it.
  EXPECT_EQ(kGemma.firstTopLevelIndex(":", "a<escape>b:c"), std::nullopt);
  EXPECT_EQ(kPythonic.firstTopLevelIndex(",", "'a,b',c"), 5u);
  // An empty escape marker opens no span (it would match everywhere).
  EXPECT_EQ((StructuredTextScanner{{"\""}, ""}).firstTopLevelIndex(":", "a:b"), 1u);
  // Positions are byte offsets; characters are whole clusters.
  EXPECT_EQ(kDoubleQuotes.firstTopLevelIndex(":", "é:"), 2u);
  // A colon carrying an accent is a different character, so its 3 bytes are passed over.
  EXPECT_EQ(kDoubleQuotes.firstTopLevelIndex(":", ":\u0301:"), 3u);
}

TEST(StructuredTextScanner, MatchingCloseIndex) {
  // Inner brackets are counted by depth and not by kind, so the ")" at 7 closes the "[" at 3.
  EXPECT_EQ(kDoubleQuotes.matchingCloseIndex("{a:[1,2)}", 0), 8u);
  // The bracket that ends the outermost level must fit the opening one, so ")" cannot close "{".
  EXPECT_EQ(kDoubleQuotes.matchingCloseIndex("{a)", 0), std::nullopt);
  EXPECT_EQ(kDoubleQuotes.matchingCloseIndex("x(a, \")\", (b))y", 1), 13u);
  EXPECT_EQ(kDoubleQuotes.matchingCloseIndex("(a", 0), std::nullopt);
  // The given index must stand on an opening bracket; any other character, or an index at the end
  // of the text, gives nothing.
  EXPECT_EQ(kDoubleQuotes.matchingCloseIndex("a()", 0), std::nullopt);
  EXPECT_EQ(kDoubleQuotes.matchingCloseIndex("()", 2), std::nullopt);
  // The brace at 11 lies inside the marker span, which leaves the one at 20.
  EXPECT_EQ(kGemma.matchingCloseIndex("{a:<escape>}<escape>}", 0), 20u);
  EXPECT_EQ(kGemma.matchingCloseIndex("{a:<escape>}", 0), std::nullopt);
}

TEST(StructuredTextScanner, Split) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(kDoubleQuotes.split("a,b", ","), (Pieces{"a", "b"}));
  EXPECT_EQ(kDoubleQuotes.split("a, ,b", ","), (Pieces{"a", " ", "b"}));
  // A tail that is empty or blank is dropped, which makes a trailing comma harmless, but blank
  // pieces in the middle are kept.
  EXPECT_EQ(kDoubleQuotes.split("a,b,", ","), (Pieces{"a", "b"}));
  EXPECT_EQ(kDoubleQuotes.split("a,,b", ","), (Pieces{"a", "", "b"}));
  EXPECT_EQ(kDoubleQuotes.split("a,b,  ", ","), (Pieces{"a", "b"}));
  EXPECT_EQ(kDoubleQuotes.split("", ","), Pieces{});
  EXPECT_EQ(kDoubleQuotes.split("f(a,b),[c,d],\"e,f\"", ","),
            (Pieces{"f(a,b)", "[c,d]", "\"e,f\""}));
  EXPECT_EQ(kGemma.split("a:<escape>x,y<escape>,b:2", ","),
            (Pieces{"a:<escape>x,y<escape>", "b:2"}));
  // An unclosed span keeps the pieces found so far and the tail.
  EXPECT_EQ(kGemma.split("a,b<escape>c,d", ","), (Pieces{"a", "b<escape>c,d"}));
}

TEST(BareKeyJSONParser, Normalize) {
  const BareKeyJSONParser parser{kDoubleQuotes};
  EXPECT_EQ(parser.normalize(R"({city: "Paris", days: 3, opts: {metric: true},})"),
            R"({"city":"Paris","days":3,"opts":{"metric":true}})");
  EXPECT_EQ(parser.normalize(" [ 1 , {a: 2} ] "), R"([1,{"a":2}])");
  EXPECT_EQ(parser.normalize("{}"), "{}");
  // Blank text is an empty result, not a failure.
  EXPECT_EQ(parser.normalize("   "), "");
  // Scalars are passed through without being checked; parse is the step that refuses this one, as
  // {a: a-b} shows in the next test.
  EXPECT_EQ(parser.normalize("a-b"), "a-b");
  EXPECT_EQ(parser.normalize("{a: 1} x"), std::nullopt);
  // An entry without a colon fails the whole object.
  EXPECT_EQ(parser.normalize("{a}"), std::nullopt);
  EXPECT_EQ(parser.normalize(R"({"a b": 1})"), R"({"a b":1})");
}

TEST(BareKeyJSONParser, Parse) {
  const BareKeyJSONParser parser{kDoubleQuotes};
  EXPECT_EQ(parser.parse("{a: 1, b-c.d: [true, null], g: {h: 2}}"),
            parse(R"({"a": 1, "b-c.d": [true, null], "g": {"h": 2}})"));
  EXPECT_EQ(parser.parse(R"({"a b": 1})"), parse(R"({"a b": 1})"));
  EXPECT_EQ(parser.parse("{a: 1,}"), parse(R"({"a": 1})"));
  // Single quotes mean nothing to this scanner and are not valid in JSON, so the value is refused.
  EXPECT_EQ(parser.parse("{a: 'x'}"), std::nullopt);
  EXPECT_EQ(parser.parse("[1, 2]"), parse("[1, 2]"));
  // A lone scalar is refused even though it is valid JSON: the result has to be an object or an
  // array.
  EXPECT_EQ(parser.parse("5"), std::nullopt);
  // An unquoted key cannot contain a space, while the quoted form of the same key above is
  // accepted.
  EXPECT_EQ(parser.parse("{a b: 1}"), std::nullopt);
  EXPECT_EQ(parser.parse("{a: a-b}"), std::nullopt);
  EXPECT_EQ(parser.parse("{ünïcode: 1}"), parse(R"({"ünïcode": 1})"));
  EXPECT_EQ(parser.parse(R"({t: "x, y: z", n: [1, {m: "}"}]})"),
            parse(R"({"t": "x, y: z", "n": [1, {"m": "}"}]})"));
}

TEST(BareKeyJSONParser, NestingIsBounded) {
  const BareKeyJSONParser parser{kDoubleQuotes};
  const auto nested = [](int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{a: ";
    text += inner;
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
  };
  // A scalar uses up a level of its own: 31 objects and the number make 32 levels, which is the
  // most allowed.
  EXPECT_TRUE(parser.parse(nested(31, "1")));
  // The empty object is the 32nd level and holds nothing deeper.
  EXPECT_TRUE(parser.parse(nested(31, "{}")));
  EXPECT_FALSE(parser.parse(nested(32, "1")));
  // Deep model text gives nothing and does not exhaust the stack.
  EXPECT_FALSE(parser.parse(nested(20000, "1")));
  EXPECT_FALSE(parser.normalize(std::string(30000, '[') + std::string(30000, ']')));
}

TEST(PythonLiteral, Values) {
  const struct {
    const char* text;
    std::optional<LooseValue> expected;
  } cases[] = {
      {"{'a': (1, 2), 'b': None}", parse(R"({"a": [1, 2], "b": null})")},
      {"[1, 2,]", parse("[1, 2]")},
      {"1, 2", parse("[1, 2]")},
      {"1, 2,", parse("[1, 2]")},
      {"(5)", LooseValue(5)},
      {"(5,)", parse("[5]")},
      {"()", parse("[]")},
      {R"('it\'s')", LooseValue("it's")},
      {R"("say 'hi'")", LooseValue("say 'hi'")},
      {"True", LooseValue(true)},
      {"false", LooseValue(false)},
      {"nil", LooseValue(nullptr)},
      {"1 2", std::nullopt},
      {"{a: 1}", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"foo", std::nullopt},
      {"-0.5", LooseValue(-0.5)},
      {"1_000", LooseValue(1000)},
      {"+7", LooseValue(7)},
      {"2.5e3", LooseValue(2500.0)},
      {"0x1p4", LooseValue(16.0)},
      {"99999999999999999999", LooseValue(1e20)},
      {R"('\u00e9')", LooseValue("é")},
      {R"('\U0001F600')", LooseValue("\U0001F600")},
      {R"('\ud800')", std::nullopt},
      {R"('\u00e')", std::nullopt},
      {R"('\q')", LooseValue("\\q")},
      {R"('a\n\t\b\f\r"')", LooseValue("a\n\t\b\f\r\"")},
      {"'open", std::nullopt},
      {"'ends in a backslash\\", std::nullopt},
      {"{'a': 1, 'a': 2}", parse(R"({"a": 2})")},
      {"{'a': 1,}", parse(R"({"a": 1})")},
      {"{}", LooseValue::object()},
      {"{'a' 1}", std::nullopt},
      {"[1; 2]", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePythonLiteral(c.text), c.expected);
  }
}

TEST(PythonLiteral, NestingIsBounded) {
  const auto lists = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  // The same bound as for bare keys: 32 lists around a number are one level too deep, 32 with
  // nothing inside still fit.
  EXPECT_FALSE(parsePythonLiteral(lists(32, "1")));
  EXPECT_TRUE(parsePythonLiteral(lists(32, "")));
  EXPECT_TRUE(parsePythonLiteral(lists(31, "1")));
  // The bound has to stop the descent early, since a recursion of 60000 levels could exhaust the
  // stack.
  EXPECT_FALSE(parsePythonLiteral(lists(60000, "")));
}

}  // namespace
}  // namespace VantrelCommon
