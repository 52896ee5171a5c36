#pragma once

// A model folder made from the real SmolLM2 folder of setup: some of its files replaced, the
// others linked to the real ones.

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "test-support/TempFolder.h"

namespace engine::testing {

// The real folder, from the build's settings.
const std::string& realModelFolder();
// Whether setup has made it.
bool haveRealModelFolder();
// One JSON file of the real folder.
nlohmann::ordered_json realModelFile(const std::string& name);

class ModelFolderVariant {
 public:
  // File name to its new content.
  explicit ModelFolderVariant(const std::map<std::string, nlohmann::ordered_json>& replaced);
  std::string path() const { return folder_.path().string(); }

 private:
  test_support::TempFolder folder_;
};

}  // namespace engine::testing
