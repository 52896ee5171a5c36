#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "tokenizers/Tokenizer.h"

namespace tokenizers::testing {

// Folder of a real tokenizer package ("qwen3", ...) or of a hand-made fixture ("wordpiece", ...).
std::filesystem::path folderOf(const std::string& name);
bool isRealTokenizer(const std::string& name);
// Loaded once per test process.
const Tokenizer& tokenizerNamed(const std::string& name);
nlohmann::ordered_json goldenNamed(const std::string& name);

// A temporary folder removed when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& file, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace tokenizers::testing
