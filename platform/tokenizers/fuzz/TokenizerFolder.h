#pragma once

// A tokenizer folder the fuzz targets write their inputs into: one private temporary folder per
// process, its files replaced input by input.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tokenizers::fuzz {

inline const std::filesystem::path& folder() {
  static const std::filesystem::path path = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tokenizer-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    return std::filesystem::path(pattern);
  }();
  return path;
}

inline void write(const std::string& file, std::string_view content) {
  std::ofstream out(folder() / file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace tokenizers::fuzz
