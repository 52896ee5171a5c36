#pragma once

// Fuzz-target helper: the input written to a file of the process's own temporary folder, which
// goes with its files when the process exits (or at the next run of the target).

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "test-support/TempFolder.h"

namespace test_support {

// The path of the file named `name` holding the input (the same file input after input), or
// "" when it cannot be written.
inline std::string fuzzInputFile(const std::uint8_t* data, std::size_t size,
                                 const std::string& name) {
  static const ProcessTempFolder folder;
  const std::string path = (folder.path() / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  return out ? path : "";
}

}  // namespace test_support
