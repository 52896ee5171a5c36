#pragma once

#include <string_view>

#include "jinja/Ast.h"

namespace jinja::detail {

// Parses template text into its statements; throws TemplateSyntaxError.
Body parseTemplate(std::string_view source);

}  // namespace jinja::detail
