#pragma once

// Loads the golden renders written by jinja/tools/make_goldens.py.

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "jinja/RenderOptions.h"

namespace jinja::testing {

nlohmann::ordered_json loadGolden(const std::string& fileName);
std::string readFile(const std::string& path);
// The clock the goldens were rendered at: 2026-03-14 09:26:53, a Saturday.
std::tm goldenNow();
RenderOptions goldenOptions();

}  // namespace jinja::testing
