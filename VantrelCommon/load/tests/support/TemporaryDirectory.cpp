/*
 * Gives tests a folder of their own and ways to fill it, including safetensors files whose length
 * field disagrees with the header.
 */
#include "support/TemporaryDirectory.h"

#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace loadtest {

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orlet-load-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and pattern then holds the
  // real name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeSafetensors(const std::filesystem::path& file, std::string_view header,
                      std::string_view data, std::optional<std::uint64_t> lengthField) {
  std::uint64_t length = lengthField.value_or(header.size());
  std::string bytes(8, '\0');
  // Little-endian, as safetensors requires: a length of 300 (0x12c) gives 2c 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
  bytes.append(header);
  bytes.append(data);
  writeFile(file, bytes);
}

}  // namespace loadtest
