/*
 * Reads test files and golden JSON from the source tree, and supplies render options with a fixed
 * clock.
 */
#include "support/Golden.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "TestPaths.h"

namespace jinja::testing {

std::string readFile(const std::string& path) {
  // Binary mode keeps line endings as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

nlohmann::ordered_json loadGolden(const std::string& fileName) {
  return nlohmann::ordered_json::parse(
      readFile(std::string(kSourceDir) + "/platform/jinja/tests/golden/" + fileName));
}

std::tm goldenNow() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 14;
  tm.tm_hour = 9;
  tm.tm_min = 26;
  tm.tm_sec = 53;
  tm.tm_wday = 6;
  // tm_yday counts from 0: 31 + 28 + 13 = 72 for 14 March.
  tm.tm_yday = 72;
  tm.tm_isdst = 0;
  return tm;
}

RenderOptions goldenOptions() {
  return RenderOptions{.now = goldenNow};
}

}  // namespace jinja::testing
