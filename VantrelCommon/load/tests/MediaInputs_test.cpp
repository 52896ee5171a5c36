/*
 * These tests turn user images, videos and audio into the library's own forms and check exact
 * values, not just success. Images from arrays, files or ready bitmaps go through asCIImage and
 * are compared as RGBA bytes, while audio goes through asMLXArray and is compared as float
 * samples. Input files are built byte by byte in a temporary directory, so a header can be made to
 * disagree with the data behind it. Refusals are checked by error kind and full text.
 */
#include "VantrelCommon/load/MediaInputs.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <stb/stb_image_write.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "VantrelCommon/load/UserInputError.h"
#include "support/TemporaryDirectory.h"

using namespace VantrelCommon;
namespace mx = mlx::core;

namespace {

// Widens the bytes to int so that a failed comparison prints numbers instead of characters.
std::vector<int> pixels(const PlatformImage& image) {
  return {image.rgba.begin(), image.rgba.end()};
}

// The FAIL after the call catches the case where nothing is thrown. An exception of another type
// is not caught here and fails the test by itself.
void expectArrayError(const mx::array& array, const std::string& description) {
  try {
    UserInputImage::array(array).asCIImage();
    FAIL() << description;
  } catch (const UserInputError& e) {
    EXPECT_EQ(e.kind(), UserInputError::Kind::arrayError);
    EXPECT_EQ(std::string(e.what()), description);
  }
}

TEST(UserInputImageTest, ArraysBecomeRGBABitmaps) {
  // Channels-first floats in 0...1: scaled to bytes, alpha added.
  float chw[12] = {0, 1, 0.5f, 0.2f, 0, 0, 1, 1, 1, 0, 0, 0};
  // The shape means three planes of 2 x 2, so pixel 2 takes the third value of each plane: 0.5, 1
  // and 0. Scaling by 255 truncates, which turns 127.5 into 127, and the added alpha is 255.
  auto first = UserInputImage::array(mx::array(chw, {3, 2, 2})).asCIImage();
  EXPECT_EQ(first->width, 2);
  EXPECT_EQ(first->height, 2);
  EXPECT_EQ(pixels(*first),
            (std::vector<int>{0, 0, 255, 255, 255, 0, 0, 255, 127, 255, 0, 255, 51, 255, 0, 255}));
  // Channels-last with four channels: used as it is.
  std::uint8_t hwc[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // One row of two pixels; the fourth byte of each, 4 and 8, stays as alpha instead of being set
  // to 255.
  auto rgba = UserInputImage::array(mx::array(hwc, {1, 2, 4}, mx::uint8)).asCIImage();
  EXPECT_EQ(pixels(*rgba), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(UserInputImageTest, ChannelsLastWinsIntegersAreNotRescaledAndValuesAreClamped) {
  // Three rows, four columns, three channels: channels-last, not transposed as channels-first.
  auto tall = UserInputImage::array(mx::zeros({3, 4, 3}, mx::float32)).asCIImage();
  // Both the first and the last dimension are 3 here. Read as channels-first, the same array would
  // give height 4 and width 3.
  EXPECT_EQ(tall->height, 3);
  EXPECT_EQ(tall->width, 4);
  // A dark 8-bit image whose values are all 0 or 1 stays dark.
  std::uint8_t dark[3] = {0, 1, 1};
  // The element type decides the scaling, not the values: a rule such as "a maximum of 1 means
  // floats" would turn these ones into 255.
  auto integer = UserInputImage::array(mx::array(dark, {1, 1, 3}, mx::uint8)).asCIImage();
  EXPECT_EQ(pixels(*integer), (std::vector<int>{0, 1, 1, 255}));
  // Out-of-range values are clamped instead of wrapping around.
  float wild[3] = {1.5f, -0.5f, 0.25f};
  // 0.25 * 255 is 63.75 and truncates to 63, while 1.5 and -0.5 end at 255 and 0.
  auto clamped = UserInputImage::array(mx::array(wild, {1, 1, 3})).asCIImage();
  EXPECT_EQ(pixels(*clamped), (std::vector<int>{255, 0, 63, 255}));
  std::int32_t large[3] = {300, -4, 7};
  // Plain narrowing to a byte would turn 300 into 44 and -4 into 252.
  auto clampedInts = UserInputImage::array(mx::array(large, {1, 1, 3}, mx::int32)).asCIImage();
  EXPECT_EQ(pixels(*clampedInts), (std::vector<int>{255, 0, 7, 255}));
}

TEST(UserInputImageTest, ArrayErrors) {
  // The number at the end of the message is the count of dimensions found.
  expectArrayError(mx::zeros({2, 2}),
                   "Error processing image array: array must have 3 dimensions: 2.");
  // Neither the first nor the last dimension is 3 or 4, so no layout fits and the message quotes
  // the whole shape.
  expectArrayError(
      mx::zeros({2, 2, 2}),
      "Error processing image array: channel dimension must be last and 3/4: [2, 2, 2].");
}

TEST(UserInputImageTest, FilesAreDecodedAndMissingOnesRefused) {
  loadtest::TemporaryDirectory dir;
  const std::uint8_t rgb[6] = {255, 0, 0, 0, 0, 255};
  const auto png = (dir / "two.png").string();
  // The last argument is the row stride, 2 pixels * 3 bytes. The writer returns 0 on failure, and
  // the rest of the test needs the file.
  ASSERT_NE(stbi_write_png(png.c_str(), 2, 1, 3, rgb, 6), 0);
  auto image = UserInputImage::url(png).asCIImage();
  EXPECT_EQ(pixels(*image), (std::vector<int>{255, 0, 0, 255, 0, 0, 255, 255}));

  try {
    UserInputImage::url(dir / "missing.png").asCIImage();
    FAIL();
  } catch (const UserInputError& e) {
    EXPECT_EQ(e.kind(), UserInputError::Kind::unableToLoad);
    EXPECT_EQ(std::string(e.what()),
              "Unable to load image from URL: " + (dir / "missing.png").string() + ".");
  }
  auto bitmap = std::make_shared<PlatformImage>(PlatformImage{1, 1, {1, 2, 3, 4}});
  // This compares shared pointers, so the same bitmap object must come back, not an equal copy.
  EXPECT_EQ(UserInputImage::ciImage(bitmap).asCIImage(), bitmap);
}

// An uncompressed true-colour TGA header claiming the dimensions, followed by `pixelBytes` bytes.
std::string tgaFile(std::uint16_t width, std::uint16_t height, std::size_t pixelBytes) {
  // The header is 18 bytes; those left at zero include the image ID length and the colour map
  // type, so the pixels follow it directly.
  std::string bytes(18, '\0');
  bytes[2] = 2;
  // Sizes are stored low byte first: 28006 is 0x6D66, so byte 12 gets 0x66 and byte 13 gets 0x6D.
  bytes[12] = static_cast<char>(width & 0xFF);
  bytes[13] = static_cast<char>(width >> 8);
  bytes[14] = static_cast<char>(height & 0xFF);
  bytes[15] = static_cast<char>(height >> 8);
  // 24 bits per pixel, so a complete image needs width * height * 3 bytes after the header.
  bytes[16] = 24;
  return bytes + std::string(pixelBytes, '\x7f');
}

TEST(UserInputImageTest, HeadersClaimingMorePixelsThanAllowedOrThanTheFileHoldsAreRefused) {
  loadtest::TemporaryDirectory dir;
  const struct {
    std::string name;
    std::string bytes;
  } refused[] = {
      // 28006 x 8308 pixels: 930 MB as RGBA, above the bound, from a 36-byte file.
      {"huge.tga", tgaFile(28006, 8308, 18)},
      // 4000 x 4000 pixels within the bound, but far more than 36 bytes can hold.
      {"truncated.tga", tgaFile(4000, 4000, 18)},
  };
  // Both files are 18 header bytes plus 18 pixel bytes. The second would need 4000 * 4000 * 3 =
  // 48,000,000 pixel bytes.
  for (const auto& [name, bytes] : refused) {
    const auto path = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
    try {
      UserInputImage::url(path).asCIImage();
      FAIL() << name;
    } catch (const UserInputError& e) {
      EXPECT_EQ(e.kind(), UserInputError::Kind::unableToLoad) << name;
      EXPECT_EQ(std::string(e.what()), "Unable to load image from URL: " + path.string() + ".");
    }
  }
  // A whole image of the same format is read.
  const auto whole = dir / "whole.tga";
  // 3 * 2 * 3 is 18 pixel bytes, so this file is exactly as long as the refused ones and differs
  // only in the dimensions it claims.
  std::ofstream(whole, std::ios::binary) << tgaFile(3, 2, 3 * 2 * 3);
  const auto image = UserInputImage::url(whole).asCIImage();
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(image->height, 2);
  EXPECT_EQ(pixels(*image)[3], 255);
}

TEST(UserInputImageTest, LabelsAndPromptText) {
  // The marker is found inside the label, not just at its start; a label without one, or no label,
  // gives nullopt.
  EXPECT_EQ(UserInputImage::url("/a.png", "ab<cd>").labelMarkerCharacter(), '<');
  EXPECT_EQ(UserInputImage::url("/a.png", "plain label").labelMarkerCharacter(), std::nullopt);
  EXPECT_EQ(UserInputImage::url("/a.png").labelMarkerCharacter(), std::nullopt);
  EXPECT_EQ(UserInputImage::promptText(""), "[]");
  EXPECT_EQ(UserInputImage::promptText("cat"), "[cat]");
  EXPECT_EQ(UserInputImage::markerCharacters().size(), 5u);
}

TEST(UserInputVideoTest, AssetsAndFrames) {
  EXPECT_EQ(UserInputVideo::url("/v.mp4").asAVAsset().url, "/v.mp4");
  auto frames = UserInputVideo::frames({UserInputVideoFrame(
      std::make_shared<PlatformImage>(PlatformImage{1, 1, {0, 0, 0, 255}}), MediaTime{1, 30})});
  // Frames held in memory have no asset behind them, so asking for one throws.
  EXPECT_THROW(frames.asAVAsset(), UserInputError);
  EXPECT_EQ(asAudioFormatID(UserInputAudioFormat::linearPCM), 1819304813u);
}

// Builds a 16-bit PCM WAVE file in memory from interleaved samples, writing every number low byte
// first.
std::string wave(int channels, int rate, const std::vector<std::int16_t>& samples) {
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v & 255), char((v >> 8) & 255), char((v >> 16) & 255), char(v >> 24)};
  };
  auto u16 = [](std::uint16_t v) { return std::string{char(v & 255), char(v >> 8)}; };
  std::string data;
  // The cast keeps the bit pattern of negative samples: -16384 becomes 0xC000 and is written as 00
  // C0.
  for (auto s : samples) data += u16(static_cast<std::uint16_t>(s));
  // The fields add up to 2 + 2 + 4 + 4 + 2 + 2 = 16 bytes, the size written before them in the
  // body. The factor 2 is the bytes per sample.
  std::string fmt =
      u16(1) + u16(channels) + u32(rate) + u32(rate * channels * 2) + u16(channels * 2) + u16(16);
  std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt + "data" +
                     u32(static_cast<std::uint32_t>(data.size())) + data;
  // The RIFF size counts from "WAVE" onwards and leaves out the tag and the size field themselves.
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(UserInputAudioTest, WaveFilesAreDecodedMixedAndResampled) {
  loadtest::TemporaryDirectory dir;
  // Two stereo frames at 8 kHz, mixed to mono and resampled to 16 kHz.
  loadtest::writeFile(dir / "a.wav", wave(2, 8000, {16384, 0, -16384, -16384}));
  auto samples =
      UserInputAudio::url(dir / "a.wav").asMLXArray({.sampleRate = 16000, .channels = 1});
  // MLX arrays are lazy, so the values must be computed before data() is read.
  mx::eval(samples);
  ASSERT_EQ(samples.size(), 4u);
  const float* s = samples.data<float>();
  // Samples are divided by 32768 and the channels averaged, so the frames become 0.25 and -0.5.
  // Doubling the rate puts their midpoint, -0.125, between them and repeats the last value at the
  // end.
  EXPECT_FLOAT_EQ(s[0], 0.25f);
  EXPECT_FLOAT_EQ(s[1], -0.125f);
  EXPECT_FLOAT_EQ(s[2], -0.5f);
  EXPECT_FLOAT_EQ(s[3], -0.5f);

  auto given = mx::array({1.0f, 2.0f});
  EXPECT_EQ(UserInputAudio::array(given).asMLXArray({}).size(), 2u);

  loadtest::writeFile(dir / "silence.txt", "not audio");
  try {
    UserInputAudio::url(dir / "silence.txt").asMLXArray({});
    FAIL();
  } catch (const UserInputError& e) {
    EXPECT_EQ(e.kind(), UserInputError::Kind::noAudioData);
    EXPECT_EQ(std::string(e.what()), "No audio data in file: " + (dir / "silence.txt").string());
  }
  // A rate that would blow the clip up is refused.
  loadtest::writeFile(dir / "slow.wav", wave(1, 1, std::vector<std::int16_t>(20000, 1)));
  // The clip has 20000 samples at 1 Hz, so it lasts 20000 seconds and resampling would multiply
  // its length. The refusal is a std::length_error, not a UserInputError.
  EXPECT_THROW(UserInputAudio::url(dir / "slow.wav").asMLXArray({}), std::length_error);
  // A data chunk that claims more bytes than the file has is not read past the end.
  auto truncated = wave(1, 8000, {1, 2, 3, 4});
  // The data chunk still claims 8 bytes, but only the first two samples, 4 bytes, remain.
  truncated.resize(truncated.size() - 4);
  loadtest::writeFile(dir / "truncated.wav", truncated);
  EXPECT_THROW(UserInputAudio::url(dir / "truncated.wav").asMLXArray({}), UserInputError);
}

}  // namespace
