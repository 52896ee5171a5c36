// Every engine feature against jinja2's own render of the same small template.

#include <gtest/gtest.h>

#include "jinja/Template.h"
#include "support/Golden.h"

namespace {

using jinja::testing::goldenOptions;
using jinja::testing::loadGolden;

// The rendered text and the error message share the return value, and errorKind tells them apart.
// It and line are written only when an error is caught, so the caller must pass them in as "" and
// 0. Parsing and rendering sit in one try, so a case may fail at either stage.
std::string renderOrError(const std::string& source, const nlohmann::ordered_json& context,
                          std::string& errorKind, std::size_t& line) {
  try {
    return jinja::Template::parse(source).render(context, goldenOptions());
  } catch (const jinja::RaisedException& e) {
    errorKind = "raised";
    line = e.line();
    return e.what();
  } catch (const jinja::TemplateSyntaxError& e) {
    errorKind = "syntax";
    line = e.line();
    return e.what();
  } catch (const jinja::TemplateRuntimeError& e) {
    errorKind = "runtime";
    line = e.line();
    return e.what();
  }
}

TEST(Features, MatchJinja2) {
  const auto golden = loadGolden("features.json");
  ASSERT_GT(golden["cases"].size(), 80u);
  for (const auto& c : golden["cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    std::string errorKind;
    std::size_t line = 0;
    const std::string got = renderOrError(c["template"], c["context"], errorKind, line);
    if (c.contains("output")) {
      // Checked before the text, with got printed, so an unexpected error shows its message.
      EXPECT_EQ(errorKind, "") << got;
      EXPECT_EQ(got, c["output"].get<std::string>());
    } else {
      EXPECT_EQ(errorKind, c["error"].get<std::string>()) << got;
      EXPECT_EQ(got, c["message"].get<std::string>());
      // The line is compared only when the golden file records one; null counts as not recorded.
      if (c.contains("line") && !c["line"].is_null()) {
        EXPECT_EQ(line, c["line"].get<std::size_t>());
      }
    }
  }
}

}  // namespace
