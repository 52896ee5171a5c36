#pragma once

// A tokenizer folder the fuzz targets write their inputs into: one private temporary folder per
// process (test_support::ProcessTempFolder), its files replaced input by input.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "test-support/TempFolder.h"

namespace tokenizers::fuzz {

inline const std::filesystem::path& folder() {
  static const test_support::ProcessTempFolder instance;
  return instance.path();
}

inline void write(const std::string& file, std::string_view content) {
  std::ofstream out(folder() / file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace tokenizers::fuzz
