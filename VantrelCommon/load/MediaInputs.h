#pragma once

// The images, videos and audio clips that travel with user input and chat messages, in the form
// a caller has at hand, and their conversion into what input preparation consumes: an image into
// an RGBA bitmap, a video into an asset, an audio clip into float samples.

#include <mlx/array.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace VantrelCommon {

// The platform's image object here: an sRGB bitmap of 8-bit RGBA pixels in row-major order.
struct PlatformImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// The platform's media asset here: a media file.
struct PlatformAsset {
  std::filesystem::path url;
};

// A presentation time: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 1;
  std::uint32_t flags = 1;  // valid
  std::int64_t epoch = 0;
  bool operator==(const MediaTime&) const = default;
};

struct UserInputImage {
  using Source =
      std::variant<std::shared_ptr<const PlatformImage>, std::filesystem::path, mlx::core::array>;

  static UserInputImage ciImage(std::shared_ptr<const PlatformImage> image,
                                std::optional<std::string> label = std::nullopt);
  static UserInputImage url(std::filesystem::path url,
                            std::optional<std::string> label = std::nullopt);
  static UserInputImage array(mlx::core::array array,
                              std::optional<std::string> label = std::nullopt);

  // "<", ">", "|", "[" and "]": what vision models build their image placeholders from.
  static const std::string& markerCharacters();
  // "[" + label + "]".
  static std::string promptText(const std::string& label);

  // The image as a bitmap. A URL is decoded from its file (PNG, JPEG, BMP, GIF, TGA, ...). An
  // array of 3 dimensions is read channels-last when its last axis is 3 or 4, else channels-first
  // when its first axis is; floating-point values are 0...1 and integers 0...255; values are
  // clamped before they become bytes, and 3 channels gain an opaque alpha. Throws UserInputError.
  std::shared_ptr<const PlatformImage> asCIImage() const;
  // The first character of the label that is a marker character.
  std::optional<char> labelMarkerCharacter() const;

  Source source;
  std::optional<std::string> label;
};

struct UserInputVideoFrame {
  UserInputVideoFrame(UserInputImage image, MediaTime timeStamp)
      : image(std::move(image)), timeStamp(timeStamp) {}
  UserInputVideoFrame(std::shared_ptr<const PlatformImage> frame, MediaTime timeStamp)
      : image(UserInputImage::ciImage(std::move(frame))), timeStamp(timeStamp) {}

  // The frame as a bitmap.
  std::shared_ptr<const PlatformImage> frame() const { return image.asCIImage(); }

  UserInputImage image;
  MediaTime timeStamp;
};

struct UserInputVideo {
  using Source =
      std::variant<PlatformAsset, std::filesystem::path, std::vector<UserInputVideoFrame>>;

  static UserInputVideo avAsset(PlatformAsset asset) { return {std::move(asset)}; }
  static UserInputVideo url(std::filesystem::path url) { return {std::move(url)}; }
  static UserInputVideo frames(std::vector<UserInputVideoFrame> frames) {
    return {std::move(frames)};
  }

  // A frame list has no asset: UserInputError::notImplemented.
  PlatformAsset asAVAsset() const;

  Source source;
};

enum class UserInputAudioFormat { linearPCM };

// The platform's linear-PCM format code: "lpcm" read as a big-endian 32-bit number.
constexpr std::uint32_t asAudioFormatID(UserInputAudioFormat) {
  return 1819304813;
}

struct UserInputAudioProcessing {
  double sampleRate = 48000.0;
  int channels = 1;
  UserInputAudioFormat audioFormat = UserInputAudioFormat::linearPCM;
  bool operator==(const UserInputAudioProcessing&) const = default;
};

struct UserInputAudio {
  using Source = std::variant<std::filesystem::path, mlx::core::array>;

  static UserInputAudio url(std::filesystem::path url) { return {std::move(url)}; }
  static UserInputAudio array(mlx::core::array samples) { return {std::move(samples)}; }

  // The clip as one-dimensional float32 samples (channels interleaved). An array is returned as
  // it is; a file (WAV: 8/16/24/32-bit integer or 32/64-bit float PCM) is decoded, its channels
  // mixed or repeated to the asked count and resampled linearly to the asked rate. A file
  // without audio data throws UserInputError::noAudioData.
  mlx::core::array asMLXArray(const UserInputAudioProcessing& processing) const;

  Source source;
};

}  // namespace VantrelCommon
