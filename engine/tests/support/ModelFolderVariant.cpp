/*
 * Builds a temporary model folder by linking the real folder's entries and writing the replaced
 * files as JSON beside them.
 */
#include "support/ModelFolderVariant.h"

#include <filesystem>
#include <fstream>

#include "TestPaths.h"

namespace engine::testing {

namespace fs = std::filesystem;

// Built on first use and kept, so the reference stays valid.
const std::string& realModelFolder() {
  static const std::string folder = kModelFixtureDir;
  return folder;
}

bool haveRealModelFolder() {
  return fs::exists(fs::path(realModelFolder()) / "config.json");
}

nlohmann::ordered_json realModelFile(const std::string& name) {
  std::ifstream in(fs::path(realModelFolder()) / name);
  return nlohmann::ordered_json::parse(in);
}

// A replaced name must not be linked first, or the write could follow the link into the real file.
// Names the real folder lacks are simply added.
ModelFolderVariant::ModelFolderVariant(
    const std::map<std::string, nlohmann::ordered_json>& replaced) {
  for (const auto& entry : fs::directory_iterator(realModelFolder())) {
    const std::string name = entry.path().filename().string();
    if (!replaced.contains(name)) fs::create_symlink(entry.path(), folder_.path() / name);
  }
  for (const auto& [name, content] : replaced) folder_.write(name, content.dump());
}

}  // namespace engine::testing
