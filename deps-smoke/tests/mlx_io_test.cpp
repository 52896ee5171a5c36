// Safetensors reading and writing as the loaders and prompt-cache files use them.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support_naive.h"

namespace mx = mlx::core;
namespace fs = std::filesystem;

namespace {

// The process id keeps test runs that overlap apart. Both tests delete the whole folder when they
// finish, and the next call creates it again.
fs::path scratchFile(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("orlet-smoke-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

}  // namespace

TEST(MlxSafetensors, RoundTripKeepsArraysAndMetadata) {
  auto path = scratchFile("roundtrip.safetensors");
  std::unordered_map<std::string, mx::array> arrays{
      {"layers.0.weight", mx::astype(mx::arange(12), mx::bfloat16)},
      {"layers.0.scales", mx::reshape(mx::astype(mx::arange(6), mx::float16), {2, 3})},
      {"ids", mx::array({1, 2, 3}, mx::uint32)}};
  // The note holds non-ASCII text to check that UTF-8 metadata comes back unchanged.
  std::unordered_map<std::string, std::string> meta{{"format", "mlx"}, {"note", "ünïcode"}};
  mx::save_safetensors(path.string(), arrays, meta);

  auto [loaded, loadedMeta] = mx::load_safetensors(path.string());
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loadedMeta, meta);
  EXPECT_EQ(loaded.at("layers.0.weight").dtype(), mx::bfloat16);
  EXPECT_EQ(loaded.at("layers.0.scales").shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(loaded.at("ids").dtype(), mx::uint32);
  // The shapes and types checked above do not show that the contents survived; this compares the
  // bfloat16 values exactly.
  EXPECT_TRUE(
      mx::array_equal(loaded.at("layers.0.weight"), arrays.at("layers.0.weight")).item<bool>());
  fs::remove_all(path.parent_path());
}

TEST(MlxSafetensors, F8E4M3TensorsLoadAsByteCodes) {
  // A hand-written file: header length, JSON header, raw bytes.
  auto path = scratchFile("fp8.safetensors");
  // The offsets count from the end of the header, so four one-byte elements occupy bytes 0 to 4,
  // end excluded.
  nlohmann::json header{{"w", {{"dtype", "F8_E4M3"}, {"shape", {4}}, {"data_offsets", {0, 4}}}}};
  auto text = header.dump();
  // The format begins with the header length as an eight-byte little-endian integer, hence the
  // 64-bit type and the fixed 8 in the write.
  uint64_t n = text.size();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&n), 8);
  out << text;
  const unsigned char codes[4] = {0x38, 0x40, 0xB8, 0x00};  // 1.0, 2.0, -1.0, 0.0
  out.write(reinterpret_cast<const char*>(codes), 4);
  // Closing flushes the stream; the load below could otherwise find a short file.
  out.close();

  auto [loaded, meta] = mx::load_safetensors(path.string());
  auto w = loaded.at("w");
  // Loading keeps the raw codes as uint8, so a caller has to run from_fp8 before using them as
  // numbers.
  EXPECT_EQ(w.dtype(), mx::uint8);
  auto values = mx::from_fp8(w, mx::float32);
  EXPECT_EQ(smoke::maxAbsDiff(values, mx::array({1.0f, 2.0f, -1.0f, 0.0f})), 0.0f);
  fs::remove_all(path.parent_path());
}
