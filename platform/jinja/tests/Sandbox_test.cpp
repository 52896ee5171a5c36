// Error paths and sandbox bounds: typed errors carrying the template line, and
// runaway templates stopped by the limits instead of exhausting the process.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jinja/Template.h"

namespace {

using nlohmann::ordered_json;

template <typename Error>
Error renderError(const std::string& source, const ordered_json& context = {},
                  const jinja::RenderOptions& options = {}) {
  try {
    jinja::Template::parse(source).render(context, options);
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error of the expected type for: " << source;
  return Error("", 0);
}

TEST(Sandbox, RaiseExceptionCarriesMessageAndLine) {
  const auto e = renderError<jinja::RaisedException>(
      "first\n{% for m in messages %}\n{% if m.role not in ['user', 'assistant'] %}\n"
      "{{ raise_exception('Unsupported role: ' ~ m.role) }}\n{% endif %}\n{% endfor %}",
      ordered_json{{"messages", ordered_json::array({{{"role", "user"}}, {{"role", "robot"}}})}});
  EXPECT_STREQ(e.what(), "Unsupported role: robot");
  EXPECT_EQ(e.line(), 4u);
  // One catch clause covers every engine error.
  EXPECT_THROW(jinja::Template::parse("{{ raise_exception('x') }}").render({}),
               jinja::TemplateError);
}

TEST(Sandbox, SyntaxErrorsCarryTheirLine) {
  const struct {
    const char* source;
    const char* message;
    std::size_t line;
  } cases[] = {
      {"a\nb\n{% if %}", "Expected an expression, got 'end of statement block'", 3},
      {"{% for x in y %}\n\n{{ x }", "unexpected '}'", 3},
      {"{{ 'unterminated }}", "unexpected char ''' at 3", 1},
      {"{% macro m(a=1, b) %}{% endmacro %}", "non-default argument follows default argument", 1},
      {"\n{% break %}", "'break' outside of a loop", 2},
      {"{% include 'other.jinja' %}",
       "'include' is not available: templates cannot load other templates", 1},
      {"{{ x is no_such_test }}", "No test named 'no_such_test'.", 1},
      {"{% raw %}never closed", "Missing end of raw directive", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      jinja::Template::parse(c.source);
      ADD_FAILURE() << "parsed";
    } catch (const jinja::TemplateSyntaxError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.line(), c.line);
    }
  }
}

TEST(Sandbox, RuntimeErrorsCarryTheirLine) {
  const auto e = renderError<jinja::TemplateRuntimeError>(
      "ok\n\n{{ messages[0].content.upper() }}", ordered_json{{"messages", ordered_json::array()}});
  EXPECT_STREQ(e.what(), "list object has no element 0");
  EXPECT_EQ(e.line(), 3u);
}

TEST(Sandbox, RunawayRecursionIsBounded) {
  const auto e = renderError<jinja::TemplateRuntimeError>(
      "{% macro loop_forever(n) %}{{ loop_forever(n + 1) }}{% endmacro %}\n{{ loop_forever(0) }}");
  EXPECT_STREQ(e.what(), "maximum recursion depth exceeded (200)");
  EXPECT_EQ(e.line(), 1u);
  // A recursive for loop that keeps descending is bounded the same way.
  const auto tree = ordered_json::parse(R"({"t": [{"c": []}]})");
  const auto deep = renderError<jinja::TemplateRuntimeError>(
      "{% for x in t recursive %}{{ loop(t) }}{% endfor %}", tree, {.maxRecursionDepth = 20});
  EXPECT_STREQ(deep.what(), "maximum recursion depth exceeded (20)");
}

// Runs body on a thread with a small stack, as a worker pool might give.
void onSmallStack(std::size_t bytes, void (*body)()) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* fn) -> void* {
                  reinterpret_cast<void (*)()>(fn)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Sandbox, RecursionStopsBeforeASmallStackOverflows) {
  onSmallStack(256 * 1024, [] {
    const auto t = jinja::Template::parse(
        "{% macro f(n) %}{% for x in [1] %}{% if n > 0 %}{{ f(n - 1) | trim }}{% endif %}"
        "{% endfor %}{% endmacro %}{{ f(5000) }}");
    try {
      t.render({}, {.maxRecursionDepth = 10000});
      ADD_FAILURE() << "rendered";
    } catch (const jinja::TemplateRuntimeError& e) {
      EXPECT_STREQ(e.what(),
                   "maximum recursion depth exceeded: the thread's stack is nearly exhausted");
    }
  });
}

TEST(Sandbox, LoopIterationsAreBounded) {
  const auto e = renderError<jinja::TemplateRuntimeError>(
      "{% for a in range(1000) %}{% for b in range(1000) %}{% endfor %}{% endfor %}", {},
      {.maxLoopIterations = 100000});
  EXPECT_STREQ(e.what(), "loop iterations exceed the limit of 100000");
  // range itself is capped as in the jinja2 sandbox.
  const auto r =
      renderError<jinja::TemplateRuntimeError>("{% for x in range(10**9) %}{% endfor %}");
  EXPECT_STREQ(r.what(),
               "Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
}

// Integer edges that overflow 64 bits give a typed error or Python's value,
// never a trap, wrap-around or endless loop.
TEST(Sandbox, IntegerEdgesNeitherTrapNorHang) {
  const std::string min = "(-9223372036854775807 - 1)";
  const std::vector<std::string> overflowing = {min + " // -1", min + " | abs", "1e300 | int",
                                                "'99999999999999999999999' | int", "'-1e19' | int"};
  for (const auto& expr : overflowing) {
    SCOPED_TRACE(expr);
    EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>("{{ " + expr + " }}").what(),
                 "integer result out of range");
  }
  const struct {
    std::string source;
    const char* expected;
  } cases[] = {
      {"{{ " + min + " % -1 }}", "0"},
      {"{{ 7 % -1 }}", "0"},
      {"{{ " + min + " // 1 }}", "-9223372036854775808"},
      // The last step would pass the largest integer.
      {"{{ range(" + min + ", 9223372036854775807, 4611686018427387904) | list }}",
       "[-9223372036854775808, -4611686018427387904, 0, 4611686018427387904]"},
      {"{{ range(9223372036854775806, 9223372036854775807 - 5, -3) | list }}",
       "[9223372036854775806, 9223372036854775803]"},
      // int(nan) is a ValueError, which the filter turns into its default.
      {"{{ 'nan' | float | int }}|{{ 'nan' | int(7) }}", "0|7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(jinja::Template::parse(c.source).render({}), c.expected);
  }
  // More slices than any list may hold are refused up front.
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(
                   "{{ [1, 2] | slice(9223372036854775807) | list | length }}")
                   .what(),
               "a list exceeds the limit of 1048576 items");
}

TEST(Sandbox, OutputAndStringGrowthAreBounded) {
  const jinja::RenderOptions small{.maxOutputBytes = 1000};
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(
                   "{% for x in range(200) %}xxxxxxxxxx{% endfor %}", {}, small)
                   .what(),
               "output exceeds the limit of 1000 bytes");
  // Doubling a string never reaches the output, but is stopped all the same.
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(
                   "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s ~ "
                   "ns.s %}{% endfor %}",
                   {}, small)
                   .what(),
               "output exceeds the limit of 1000 bytes");
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>("{{ 'ab' * 100000 }}", {}, small).what(),
               "output exceeds the limit of 1000 bytes");
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(
                   "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + "
                   "ns.l %}{% endfor %}",
                   {}, small)
                   .what(),
               "a list exceeds the limit of 1024 items");
}

TEST(Sandbox, DeepNestingIsBounded) {
  // Nesting values one level per iteration is stopped before destroying or
  // printing them could exhaust the stack.
  const auto e = renderError<jinja::TemplateRuntimeError>(
      "{% set ns = namespace(v=[]) %}{% for i in range(100000) %}{% set ns.v = [ns.v] %}{% endfor "
      "%}");
  EXPECT_STREQ(e.what(), "values nest deeper than 600 levels");
  // Deeply nested template text is a syntax error, not a stack overflow.
  const std::string parens = std::string(5000, '(') + "1" + std::string(5000, ')');
  EXPECT_THROW(jinja::Template::parse("{{ " + parens + " }}"), jinja::TemplateSyntaxError);
  std::string ifs;
  for (int i = 0; i < 5000; ++i) {
    ifs += "{% if true %}";
  }
  EXPECT_THROW(jinja::Template::parse(ifs), jinja::TemplateSyntaxError);
  // Long chains build a deep tree without deep parsing: they are bounded too, so that checking,
  // rendering or freeing the tree cannot exhaust the stack.
  auto repeat = [](const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
      out += unit;
    }
    return out;
  };
  for (const std::string& chain :
       {"{{ 1" + repeat(" + 1", 200000) + " }}", "{{ x" + repeat(".a", 200000) + " }}",
        "{{ x" + repeat("[0]", 200000) + " }}", "{{ f" + repeat("()", 200000) + " }}",
        "{{ x" + repeat(" | trim", 200000) + " }}", "{{ 'a'" + repeat(" ~ 'b'", 200000) + " }}",
        "{% if a %}" + repeat("{% elif a %}", 200000) + "{% endif %}"}) {
    SCOPED_TRACE(chain.substr(0, 20));
    try {
      jinja::Template::parse(chain);
      ADD_FAILURE() << "parsed";
    } catch (const jinja::TemplateSyntaxError& e) {
      EXPECT_STREQ(e.what(), "template nests too deeply");
    }
  }
  // Chains of ordinary length still render.
  EXPECT_EQ(jinja::Template::parse("{{ 1" + repeat(" + 1", 500) + " }}").render({}), "501");
  EXPECT_EQ(jinja::Template::parse("{% if a %}" + repeat("{% elif a %}", 100) +
                                   "{% elif true %}x{% endif %}")
                .render({}),
            "x");
  // A context nested deeper than any chat message is refused.
  ordered_json deep = ordered_json::array();
  for (int i = 0; i < 600; ++i) {
    deep = ordered_json::array({deep});
  }
  EXPECT_THROW(jinja::Template::parse("{{ x }}").render({{"x", deep}}),
               jinja::TemplateRuntimeError);
}

TEST(Sandbox, NoAccessOutsideTheTemplate) {
  // Python internals and mutating methods are refused; nothing reaches files
  // or the environment.
  const char* sources[] = {
      "{{ ''.__class__ }}{{ ''.__class__.__mro__ }}",
      "{{ messages.__class__.__subclasses__() }}",
      "{% set x = messages.pop() %}",
      "{{ cycler.__init__.__globals__ }}",
      "{{ self }}{{ config }}{{ request }}{{ lipsum }}",
  };
  for (const char* s : sources) {
    SCOPED_TRACE(s);
    try {
      const std::string out =
          jinja::Template::parse(s).render({{"messages", ordered_json::array({1})}});
      EXPECT_EQ(out, "");
    } catch (const jinja::TemplateRuntimeError&) {
    }
  }
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>("{{ ''.__class__() }}").what(),
               "access to attribute '__class__' of 'str' object is unsafe.");
}

TEST(Sandbox, ContextValuesKeepTheirTypes) {
  const auto context = ordered_json::parse(
      R"({"i": 3, "u": 18446744073709551615, "f": 2.0, "b": true, "n": null, "s": "é", "a": [1, "x"],
          "o": {"z": 1, "a": 2}})");
  EXPECT_EQ(jinja::Template::parse("{{ i is integer }}{{ f }}{{ b }}{{ n }}{{ s }}{{ a }}{{ o }}{{ "
                                   "o | tojson }}{{ u is number }}")
                .render(context),
            "True2.0TrueNoneé[1, 'x']{'z': 1, 'a': 2}{\"z\": 1, \"a\": 2}True");
  // A context that is not an object gives no variables.
  EXPECT_EQ(jinja::Template::parse("[{{ x }}]").render(ordered_json(nullptr)), "[]");
}

TEST(Sandbox, StrftimeNowUsesTheInjectedClock) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_wday = 2;
  EXPECT_EQ(jinja::Template::parse("{{ strftime_now('%d %b %Y') }}")
                .render({}, {.now = [tm] { return tm; }}),
            "02 Jan 2024");
}

}  // namespace
