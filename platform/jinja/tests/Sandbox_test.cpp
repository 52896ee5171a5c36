// Error paths and sandbox bounds: typed errors carrying the template line, and
// runaway templates stopped by the limits instead of exhausting the process.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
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
      // Reached only when the parse succeeds, which is itself the failure.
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
  // loop(t) descends into the same outer list each time instead of into x.c, so it never reaches a
  // leaf and only the depth limit ends it.
  const auto deep = renderError<jinja::TemplateRuntimeError>(
      "{% for x in t recursive %}{{ loop(t) }}{% endfor %}", tree, {.maxRecursionDepth = 20});
  EXPECT_STREQ(deep.what(), "maximum recursion depth exceeded (20)");
}

// Runs body on a thread with a small stack, as a worker pool might give.
void onSmallStack(std::size_t bytes, void (*body)()) {
  // std::thread has no way to set a stack size, so the thread is made with pthreads.
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // pthread_create passes a single void* to the thread, so the function pointer travels as one and
  // is cast back before the call. This is also why body is a plain function pointer: a lambda
  // given here must capture nothing.
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* fn) -> void* {
                  reinterpret_cast<void (*)()>(fn)();
                  return nullptr;
                },
                reinterpret_cast<void*>(body)),
            0);
  // The join makes the helper wait until body has finished and its failures are recorded.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Sandbox, RecursionStopsBeforeASmallStackOverflows) {
  // The macro asks for 5000 levels and the depth limit is raised to 10000, so the expected message
  // is the one about the stack, not the one that quotes a count. Each level also passes through a
  // for, an if and a filter, which adds native stack use per call.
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
  // Neither loop alone passes 100000 iterations. Together they would make 1000 * 1000 = 1000000,
  // so the count has to run across nested loops. The bodies are empty, so no output limit can step
  // in first.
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

// Integer edges past 64 bits give Python's value (its integers have no size), never a trap,
// wrap-around or endless loop; beyond what the engine holds they fail clearly.
TEST(Sandbox, IntegerEdgesNeitherTrapNorHang) {
  // The smallest 64-bit integer is reached by subtraction, because its magnitude,
  // 9223372036854775808, is one more than the largest signed 64-bit value.
  const std::string min = "(-9223372036854775807 - 1)";
  // In C++ the smallest 64-bit value divided by -1, or its remainder by -1, is undefined, while
  // Python gives 9223372036854775808 and 0. The first range case steps by 4611686018427387904;
  // from its last item another step would give 9223372036854775808, past the signed 64-bit range.
  const struct {
    std::string source;
    const char* expected;
  } cases[] = {
      {"{{ " + min + " // -1 }}|{{ " + min + " | abs }}",
       "9223372036854775808|9223372036854775808"},
      {"{{ '-1e19' | int }}|{{ '99999999999999999999999' | int }}",
       "-10000000000000000000|99999999999999999999999"},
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
      {"{{ " + min + " is divisibleby(-1) }}", "True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(jinja::Template::parse(c.source).render({}), c.expected);
  }
  // The three reach the bound in different ways: 2 ** 70000 needs 70001 bits, 3 ** (2 ** 70) has
  // an exponent that is itself wider than 64 bits, and each 2 ** 40000 fits while their product, 2
  // ** 80000, does not.
  for (const char* source :
       {"{{ 2 ** 70000 }}", "{{ 3 ** (2 ** 70) }}", "{{ (2 ** 40000) * (2 ** 40000) }}"}) {
    SCOPED_TRACE(source);
    EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(source).what(),
                 "integers beyond 65536 bits are not supported");
  }
  // The power binds tighter than the product, so the repeat count is 2 ** 70, and the message is
  // the one Python gives for such a count.
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>("{{ 'x' * 2 ** 70 }}").what(),
               "Python int too large to convert to C ssize_t");
  // More slices than any list may hold are refused up front.
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(
                   "{{ [1, 2] | slice(9223372036854775807) | list | length }}")
                   .what(),
               "a list exceeds the limit of 1048576 items");
}

// __extension__ keeps pedantic builds from warning about __int128, which is not part of ISO C++.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// Past 64 bits the arithmetic agrees with a plain 128-bit reference on seeded random operands.
TEST(Sandbox, WideIntegersMatchA128BitReference) {
  // The standard fixes the sequence of mt19937_64 for a given seed, so each run draws the same
  // numbers.
  std::mt19937_64 random(20261215);
  auto text = [](Int128 v) {
    const bool negative = v < 0;
    // Negating the smallest 128-bit value would overflow, so the magnitude is taken from v + 1 and
    // the missing 1 is added after the cast to unsigned. For -5 that is -(-4) = 4, then 5.
    UInt128 m = negative ? static_cast<UInt128>(-(v + 1)) + 1 : static_cast<UInt128>(v);
    std::string digits;
    // The do-while writes one digit even for zero. Digits come out lowest first and are inserted
    // at the front.
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
      m /= 10;
    } while (m != 0);
    return (negative ? "-" : "") + digits;
  };
  auto floorDivide = [](Int128 a, Int128 b, bool remainder) {
    Int128 q = a / b;
    Int128 r = a % b;
    // C++ division rounds toward zero and Python's toward minus infinity. They differ when the
    // remainder is nonzero and its sign is not the divisor's: -7 and 2 give q = -3, r = -1 here,
    // corrected to q = -4, r = 1.
    if (r != 0 && ((r < 0) != (b < 0))) {
      --q;
      r += b;
    }
    return remainder ? r : q;
  };
  for (int i = 0; i < 300; ++i) {
    // Operands of up to 100 bits, so that products fit 128 bits only when both are small.
    auto operand = [&](int bits) {
      const auto high = static_cast<Int128>(random() >> (64 - std::max(bits - 64, 1)));
      Int128 v = (high << 64) | random();
      v >>= 128 - bits;
      return (random() & 1) != 0 ? -v : v;
    };
    const Int128 a = operand(40 + static_cast<int>(random() % 60));
    const Int128 b = operand(1 + static_cast<int>(random() % 60));
    if (b == 0) {
      continue;
    }
    const std::string x = "(" + text(a) + ")";
    const std::string y = "(" + text(b) + ")";
    const std::string source = "{{ " + x + " + " + y + " }}|{{ " + x + " - " + y + " }}|{{ " + x +
                               " // " + y + " }}|{{ " + x + " % " + y + " }}|{{ " + x + " < " + y +
                               " }}";
    const std::string expected = text(a + b) + "|" + text(a - b) + "|" +
                                 text(floorDivide(a, b, false)) + "|" +
                                 text(floorDivide(a, b, true)) + "|" + (a < b ? "True" : "False");
    ASSERT_EQ(jinja::Template::parse(source).render({}), expected) << source;
    if (std::abs(static_cast<double>(a)) < 1e18 && std::abs(static_cast<double>(b)) < 1e18) {
      ASSERT_EQ(jinja::Template::parse("{{ " + x + " * " + y + " }}").render({}), text(a * b));
    }
  }
}

TEST(Sandbox, OutputAndStringGrowthAreBounded) {
  // The first template would write 200 * 10 = 2000 bytes. In the second, the string reaches 1024
  // bytes at the tenth doubling, long before the 64 rounds are over.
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
  // The list limit is 1024 items under these options, while the default options quote 1048576
  // elsewhere in these tests. Starting from one item, ten doublings give 1024, which is still
  // allowed, and the eleventh exceeds it.
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(
                   "{% set ns = namespace(l=[1]) %}{% for i in range(64) %}{% set ns.l = ns.l + "
                   "ns.l %}{% endfor %}",
                   {}, small)
                   .what(),
               "a list exceeds the limit of 1024 items");
}

// Work that neither loops nor grows the output, a macro calling itself twice per level, or a
// builtin walking a large list again and again, is counted and stopped.
TEST(Sandbox, RenderWorkIsBounded) {
  // f(60) would make 2^61 - 1 calls but is only 61 levels deep, so the default recursion limit of
  // 200 does not apply. The sort handles 100000 items per round, so some twenty rounds already
  // cover two million items, and two splits of the million-character string cover as much text.
  const jinja::RenderOptions options{.maxWork = 2'000'000};
  for (const char* source : {
           "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}"
           "{{ f(60) }}",
           "{% set xs = range(100000) | list %}{% for i in range(100000) %}{% set _ = xs | sort %}"
           "{% endfor %}",
           "{% set s = 'x' * 1000000 %}{% for i in range(100000) %}{% set _ = s.split() %}"
           "{% endfor %}",
           "{% set xs = range(100000) | list %}{% for i in range(100000) %}"
           "{% set _ = xs | unique | list %}{% endfor %}",
           "{% set ns = namespace(d={}) %}{% for i in range(100000) %}"
           "{% set ns.d = dict(ns.d, **{i | string: i}) %}{% endfor %}",
       }) {
    SCOPED_TRACE(source);
    EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(source, {}, options).what(),
                 "rendering exceeds the limit of 2000000 units of work (calls, loop iterations, "
                 "items and text)");
  }
}

TEST(Sandbox, RenderingStopsWhenCancelled) {
  // The same doubling macro, which could not finish in any practical time, so the render can end
  // only through a limit or a stop request.
  const auto t = jinja::Template::parse(
      "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}"
      "{{ f(60) }}");
  std::stop_source stopped;
  stopped.request_stop();
  // The token is already stopped when render is called, so rendering must notice it without any
  // later signal.
  EXPECT_THROW(t.render({}, {.stopToken = stopped.get_token()}), jinja::RenderCancelled);
  // From another thread while it runs.
  std::stop_source source;
  // The pause gives the render time to start, so that the request arrives while it runs.
  std::thread canceller([&source] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.request_stop();
  });
  try {
    // The work limit is lifted to the largest value so that it cannot end the render before the
    // stop request does.
    t.render({},
             {.maxWork = std::numeric_limits<std::size_t>::max(), .stopToken = source.get_token()});
    ADD_FAILURE() << "rendered";
  } catch (const jinja::RenderCancelled& e) {
    EXPECT_STREQ(e.what(), "rendering was cancelled");
  }
  // Destroying a std::thread that is still joinable terminates the program, so the join comes
  // before the end of the test.
  canceller.join();
}

// Strings are sized before they are built: none of these allocates past the limit, and widths
// and precisions within it are honoured exactly.
TEST(Sandbox, StringsAreSizedBeforeTheyAreBuilt) {
  const jinja::RenderOptions small{.maxOutputBytes = 1000};
  // Several inputs fit in 1000 bytes and only their results do not. 400 'é' are 800 bytes of
  // UTF-8, but as six-byte ASCII escapes they need 2400, and 400 '<' need 1600 once each becomes a
  // four-byte entity. 'a' ~ ('b' * 1000) is one byte too long. The case ending in length would
  // print only a few digits, so it shows that intermediate strings are bounded too.
  for (const char* source : {
           "{{ 'x' | indent(1000000000, true) }}",
           "{{ ('a\n' * 400) | indent('                              ') }}",
           "{{ ('a' * 500) | replace('a', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb') "
           "}}",
           "{{ ('a' * 500).replace('a', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb') }}",
           "{{ '%*d' % (1000000000, 1) }}",
           "{{ '%.*f' % (1000000000, 1.5) }}",
           "{{ '{:>3000000}'.format('x') }}",
           "{{ '{:.1000000000f}'.format(1.5) }}",
           "{{ range(1000) | list | tojson(indent=1000000) }}",
           "{{ range(1000) | list | tojson }}",
           "{{ range(1000) | list | string | length }}",
           "{{ ('é' * 400) | tojson(ensure_ascii=true) }}",
           "{{ ('<' * 400) | e }}",
           "{{ 'x'.center(1000000000) }}",
           "{{ ('a\t' * 100).expandtabs(1000000) }}",
           "{{ 'a' ~ ('b' * 1000) }}",
       }) {
    SCOPED_TRACE(source);
    EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>(source, {}, small).what(),
                 "output exceeds the limit of 1000 bytes");
  }
  // Under the default limit the same kinds of request succeed, so the refusals above come from the
  // 1000-byte setting and not from a fixed cap on widths. The precision case counts "1." plus
  // 2000000 digits, which makes 2000002.
  EXPECT_EQ(jinja::Template::parse("{{ '{:>3000000}'.format('x') | length }}|"
                                   "{{ ('%.*f' % (2000000, 1.5)) | length }}|"
                                   "{{ ('a' * 1000000) | replace('a', 'bb') | length }}")
                .render({}),
            "3000000|2000002|2000000");
}

TEST(Sandbox, DeepNestingIsBounded) {
  // Nesting values one level per iteration is stopped before destroying or
  // printing them could exhaust the stack.
  const auto e = renderError<jinja::TemplateRuntimeError>(
      "{% set ns = namespace(v=[]) %}{% for i in range(100000) %}{% set ns.v = [ns.v] %}{% endfor "
      "%}");
  // The loop neither recurses nor prints, so the check has to act on the value as it is built,
  // hundreds of rounds in rather than after 100000.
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
  // Each entry repeats one construct 200000 times: operators, attribute and index access, calls,
  // filters, concatenation and elif branches. All must end in the same message.
  for (const std::string& chain :
       {"{{ 1" + repeat(" + 1", 200000) + " }}", "{{ x" + repeat(".a", 200000) + " }}",
        "{{ x" + repeat("[0]", 200000) + " }}", "{{ f" + repeat("()", 200000) + " }}",
        "{{ x" + repeat(" | trim", 200000) + " }}", "{{ 'a'" + repeat(" ~ 'b'", 200000) + " }}",
        "{% if a %}" + repeat("{% elif a %}", 200000) + "{% endif %}"}) {
    // A chain is hundreds of thousands of characters long, so only its first 20 are put in the
    // trace.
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
  // a is not in the context and counts as false, so evaluation passes the if and 100 elif branches
  // before it reaches the true one.
  EXPECT_EQ(jinja::Template::parse("{% if a %}" + repeat("{% elif a %}", 100) +
                                   "{% elif true %}x{% endif %}")
                .render({}),
            "x");
  // A context nested deeper than any chat message is refused.
  ordered_json deep = ordered_json::array();
  for (int i = 0; i < 600; ++i) {
    // ordered_json::array spells out the wrapping, since plain braces around a single json value
    // may copy it instead of nesting it, depending on the compiler. 600 wraps around the empty
    // array give 601 levels.
    deep = ordered_json::array({deep});
  }
  // nlohmann turns a braced list of pairs that start with a string into an object, so the context
  // here is an object with the one member x.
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
  // Two outcomes are accepted: the template renders to nothing, or it raises a runtime error. Any
  // printed text would mean that a name or attribute had given something away, and a syntax error
  // is not caught, so it fails the test.
  for (const char* s : sources) {
    SCOPED_TRACE(s);
    try {
      const std::string out =
          jinja::Template::parse(s).render({{"messages", ordered_json::array({1})}});
      EXPECT_EQ(out, "");
    } catch (const jinja::TemplateRuntimeError&) {
    }
  }
  // Calling the refused attribute has to raise, and the message names both the attribute and the
  // type.
  EXPECT_STREQ(renderError<jinja::TemplateRuntimeError>("{{ ''.__class__() }}").what(),
               "access to attribute '__class__' of 'str' object is unsafe.");
}

TEST(Sandbox, ContextValuesKeepTheirTypes) {
  // u is the largest unsigned 64-bit value, which a signed integer cannot hold. ordered_json keeps
  // members in the order written, so z must print before a.
  const auto context = ordered_json::parse(
      R"({"i": 3, "u": 18446744073709551615, "f": 2.0, "b": true, "n": null, "s": "é", "a": [1, "x"],
          "o": {"z": 1, "a": 2}})");
  // Values print as Python would show them: 2.0 keeps its fraction, null becomes None, and a
  // string is quoted inside a list but bare on its own. tojson switches to JSON's double quotes.
  EXPECT_EQ(jinja::Template::parse("{{ i is integer }}{{ f }}{{ b }}{{ n }}{{ s }}{{ a }}{{ o }}{{ "
                                   "o | tojson }}{{ u is number }}")
                .render(context),
            "True2.0TrueNoneé[1, 'x']{'z': 1, 'a': 2}{\"z\": 1, \"a\": 2}True");
  // A context that is not an object gives no variables.
  EXPECT_EQ(jinja::Template::parse("[{{ x }}]").render(ordered_json(nullptr)), "[]");
}

TEST(Sandbox, StrftimeNowUsesTheInjectedClock) {
  // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 2 mean 2 January 2024, a Tuesday
  // (tm_wday 2).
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
