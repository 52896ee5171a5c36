/*
 * Finds test schemas and their documents in the source tree by file stem; the names come from the
 * documents' folder, and each name is then looked up in both folders.
 */
#include "support/SchemaFixtures.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestPaths.h"

namespace GuidedGeneration::testing {
namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path path = std::filesystem::path(kSourceDir) / "guided-generation";
  return path;
}

// A file that cannot be opened reads as an empty string. Only newlines and spaces are trimmed, so
// a trailing tab stays.
std::string readTrimmed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> schemaNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder() / "tests" / "instances")) {
    names.push_back(entry.path().stem().string());
  }
  // Directory iteration has no fixed order; sorting makes runs comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string schemaNamed(const std::string& name) {
  return readTrimmed(folder() / "fuzz" / "corpus" / "SchemaCompile" / (name + ".json"));
}

std::string instanceNamed(const std::string& name) {
  return readTrimmed(folder() / "tests" / "instances" / (name + ".json"));
}

}  // namespace GuidedGeneration::testing
