/*
 * Brings media from the form the caller holds into plain memory: images into 8-bit RGBA bitmaps,
 * audio files into interleaved float samples. A video is only passed on as an asset that names its
 * file. Each conversion picks its road by the alternative the source variant holds, and a source
 * already in the target form is handed back without work. Files are decoded anew at each call. The
 * pixel count an image header claims and the length of a resampled clip are bounded before the
 * buffers for them are allocated.
 */
#include "VantrelCommon/load/MediaInputs.h"

#include <mlx/mlx.h>
#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "VantrelCommon/load/UserInputError.h"

namespace VantrelCommon {

namespace mx = mlx::core;
namespace fs = std::filesystem;

UserInputImage UserInputImage::ciImage(std::shared_ptr<const PlatformImage> image,
                                       std::optional<std::string> label) {
  return {std::move(image), std::move(label)};
}

UserInputImage UserInputImage::url(fs::path url, std::optional<std::string> label) {
  return {std::move(url), std::move(label)};
}

UserInputImage UserInputImage::array(mx::array array, std::optional<std::string> label) {
  return {std::move(array), std::move(label)};
}

const std::string& UserInputImage::markerCharacters() {
  static const std::string markers = "<>|[]";
  return markers;
}

std::string UserInputImage::promptText(const std::string& label) {
  return "[" + label + "]";
}

// For the label "cat[1]" the answer is '['; an absent label, an empty one or one without markers
// gives none.
std::optional<char> UserInputImage::labelMarkerCharacter() const {
  if (!label) return std::nullopt;
  // The markers are ASCII, and no byte of a multi-byte UTF-8 character is.
  auto at = label->find_first_of(markerCharacters());
  if (at == std::string::npos) return std::nullopt;
  return (*label)[at];
}

namespace {

std::string shapeText(const mx::Shape& shape) {
  std::ostringstream out;
  out << "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
  out << "]";
  return out.str();
}

std::shared_ptr<const PlatformImage> bitmapFromArray(mx::array image) {
  if (image.ndim() != 3) {
    throw UserInputError::arrayError("array must have 3 dimensions: " +
                                     std::to_string(image.ndim()));
  }
  // Channels-last wins when the last axis can be channels, so an image 3 or 4 pixels high is
  // not mistaken for a channels-first one.
  const bool channelsLast = image.shape(2) == 3 || image.shape(2) == 4;
  // A {3, 480, 640} array becomes {480, 640, 3}: the channel axis moves to the end, rows and
  // columns keep their order.
  if (!channelsLast && (image.shape(0) == 3 || image.shape(0) == 4)) {
    image = mx::transpose(image, {1, 2, 0});
  }
  // Tests the shape after the possible transpose, so {10, 20, 5}, with channels at neither end, is
  // refused here.
  if (image.shape(2) != 3 && image.shape(2) != 4) {
    throw UserInputError::arrayError("channel dimension must be last and 3/4: " +
                                     shapeText(image.shape()));
  }
  // Floating-point images hold 0...1, integer images 0...255.
  image = mx::issubdtype(image.dtype(), mx::floating)
              ? mx::multiply(mx::astype(image, mx::float32), mx::array(255.0f))
              : mx::astype(image, mx::float32);
  // Adds one value at the end of the channel axis. Padding after the scaling lets 255 mean opaque
  // for floating-point and integer input alike.
  if (image.shape(2) == 3) image = mx::pad(image, {{0, 0}, {0, 0}, {0, 1}}, mx::array(255.0f));
  image = mx::astype(mx::clip(image, mx::array(0.0f), mx::array(255.0f)), mx::uint8);
  // The copy below reads size() bytes straight from data(), so the array must be laid out row by
  // row and evaluated first; a transpose alone may only change the strides.
  image = mx::contiguous(image);
  mx::eval(image);
  auto bitmap = std::make_shared<PlatformImage>();
  bitmap->height = image.shape(0);
  bitmap->width = image.shape(1);
  bitmap->rgba.assign(image.data<std::uint8_t>(), image.data<std::uint8_t>() + image.size());
  return bitmap;
}

// The most pixels an image file may decode to (256 MiB as RGBA).
constexpr std::uint64_t kMaximumImagePixels = std::uint64_t{1} << 26;
// The most pixels one byte of an image file can hold: a one-bit PNG whose deflate stream
// repeats at its greatest ratio comes to about 8,300; the run-length, LZW and JPEG encodings
// of the other formats stay below that.
constexpr std::uint64_t kMaximumPixelsPerFileByte = std::uint64_t{1} << 14;

std::shared_ptr<const PlatformImage> bitmapFromFile(const fs::path& url) {
  int width = 0, height = 0, channels = 0;
  // A header may claim any size: the dimensions are checked before the pixels are allocated.
  if (stbi_info(url.c_str(), &width, &height, &channels) == 0 || width <= 0 || height <= 0) {
    throw UserInputError::unableToLoad(url);
  }
  std::error_code error;
  const auto fileSize = fs::file_size(url, error);
  // Widened before the multiplication: 65,536 by 65,536 would overflow an int.
  const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // The error is tested first because a failed file_size returns the largest value, which would
  // pass the ratio test. A 100-byte file may claim at most 1,638,399 pixels: one more divides to
  // 100 and is refused.
  if (error || pixels > kMaximumImagePixels || pixels / kMaximumPixelsPerFileByte >= fileSize) {
    throw UserInputError::unableToLoad(url);
  }
  // The 4 asks for RGBA whatever the file stores, hence four bytes per pixel in the copy below;
  // channels only receives the file's own count. The smart pointer frees the pixels even if
  // allocating the bitmap throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> decoded(
      stbi_load(url.c_str(), &width, &height, &channels, 4), stbi_image_free);
  if (!decoded) throw UserInputError::unableToLoad(url);
  auto bitmap = std::make_shared<PlatformImage>();
  bitmap->width = width;
  bitmap->height = height;
  bitmap->rgba.assign(decoded.get(), decoded.get() + static_cast<std::size_t>(width) * height * 4);
  return bitmap;
}

}  // namespace

// The bitmap form shares the caller's object without copying pixels, and a null pointer comes back
// as null.
std::shared_ptr<const PlatformImage> UserInputImage::asCIImage() const {
  if (auto image = std::get_if<std::shared_ptr<const PlatformImage>>(&source)) return *image;
  if (auto url = std::get_if<fs::path>(&source)) return bitmapFromFile(*url);
  return bitmapFromArray(std::get<mx::array>(source));
}

// The file is not opened here, so a missing one goes unnoticed until the asset is used.
PlatformAsset UserInputVideo::asAVAsset() const {
  if (auto asset = std::get_if<PlatformAsset>(&source)) return *asset;
  if (auto url = std::get_if<fs::path>(&source)) return PlatformAsset{*url};
  throw UserInputError::notImplemented();
}

namespace {

// samples.size() is a multiple of channels. Integer formats are scaled to the range from -1 to 1;
// floating-point values stay as stored.
struct PcmData {
  int channels = 0;
  double sampleRate = 0;
  std::vector<float> samples;  // interleaved
};

// Reads a little-endian number of at most 4 bytes, highest byte first: 44 AC 00 00 gives 0xAC44,
// or 44,100. The cast to unsigned char keeps bytes from 0x80 up from sign-extending. The caller
// must ensure that at + width stays within the bytes.
std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The samples of a RIFF WAVE file, or none when the file holds no readable audio.
std::optional<PcmData> readWave(const fs::path& url) {
  std::ifstream in(url, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::nullopt;
  }
  int format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::string_view data;
  // Each chunk is a four-byte name, a four-byte size and a body. Unknown names are skipped, and
  // when a name repeats, the later chunk wins.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = le(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    // The subtraction cannot wrap, since the loop condition keeps body within the file. A chunk
    // that claims more than is left ends the walk, so a cut-off data chunk adds no samples.
    if (size > bytes.size() - body) break;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16) {
      format = static_cast<int>(le(bytes, body, 2));
      channels = static_cast<int>(le(bytes, body + 2, 2));
      rate = le(bytes, body + 4, 4);
      bits = static_cast<int>(le(bytes, body + 14, 2));
      // WAVE_FORMAT_EXTENSIBLE names the real format in its sub-format's first two bytes.
      if (format == 0xFFFE && size >= 26) format = static_cast<int>(le(bytes, body + 24, 2));
    } else if (bytes.compare(at, 4, "data") == 0) {
      // A view into bytes, not a copy: the string must stay unchanged until the samples are
      // decoded.
      data = std::string_view(bytes).substr(body, size);
    }
    // Bodies are padded to an even length, and the size does not count the filler: a body of 5
    // bytes takes 6.
    at = body + size + (size & 1);
  }
  const bool integer = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool floating = format == 3 && (bits == 32 || bits == 64);
  // A file without a usable format chunk fails here too, as format is still 0. Past this line
  // channels and width are nonzero, which the divisions below need.
  if ((!integer && !floating) || channels < 1 || rate == 0 || data.empty()) return std::nullopt;
  const std::size_t width = static_cast<std::size_t>(bits) / 8;
  // Keeps whole frames only: 11 bytes of 16-bit stereo hold 5 samples, cut to 4, which is two
  // frames.
  const std::size_t count = data.size() / width / channels * channels;
  PcmData pcm{channels, static_cast<double>(rate), std::vector<float>(count)};
  for (std::size_t i = 0; i < count; ++i) {
    const char* p = data.data() + i * width;
    float value = 0;
    if (floating && bits == 32) {
      // The data may start at any offset, so the bits are copied instead of read through a float
      // pointer.
      std::memcpy(&value, p, 4);
    } else if (floating) {
      double wide;
      std::memcpy(&wide, p, 8);
      value = static_cast<float>(wide);
    } else if (bits == 8) {
      // 8-bit samples are unsigned with silence at 128: 0 becomes -1 and 255 becomes 0.9921875.
      value = (static_cast<unsigned char>(*p) - 128.0f) / 128.0f;
    } else {
      std::uint32_t raw = 0;
      for (int b = static_cast<int>(width) - 1; b >= 0; --b) {
        raw = (raw << 8) | static_cast<unsigned char>(p[b]);
      }
      const int shift = 32 - bits;
      // Moves the sample's sign bit to bit 31 and shifts back to extend it: 16-bit 0xFFFF becomes
      // 0xFFFF0000, then -1. Dividing by 2^(bits - 1) maps the lowest sample to exactly -1.
      const auto sample = static_cast<std::int32_t>(raw << shift) >> shift;
      value = static_cast<float>(sample) / static_cast<float>(1u << (bits - 1));
    }
    pcm.samples[i] = value;
  }
  return pcm;
}

}  // namespace

mx::array UserInputAudio::asMLXArray(const UserInputAudioProcessing& processing) const {
  // The processing settings are neither checked nor applied for an array, so its rate and channel
  // layout are the caller's concern.
  if (auto samples = std::get_if<mx::array>(&source)) return *samples;
  const auto& url = std::get<fs::path>(source);
  // Written as a negated comparison so that a NaN rate is refused as well.
  if (processing.channels < 1 || !(processing.sampleRate > 0)) {
    throw std::invalid_argument("audio processing needs at least one channel and a positive rate");
  }
  auto pcm = readWave(url);
  if (!pcm) throw UserInputError::noAudioData(url);
  const std::size_t frames = pcm->samples.size() / pcm->channels;
  const int out = processing.channels;
  // Channels: kept, mixed down to one, or taken in turn.
  std::vector<float> mixed(frames * out);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* in = &pcm->samples[f * pcm->channels];
    for (int c = 0; c < out; ++c) {
      if (out == 1 && pcm->channels > 1) {
        float sum = 0;
        for (int k = 0; k < pcm->channels; ++k) sum += in[k];
        // The mean, not the sum, so that mixing down does not push the samples beyond their
        // original range.
        mixed[f] = sum / static_cast<float>(pcm->channels);
      } else {
        // Stereo to three channels takes 0, 1, 0; mono to stereo repeats channel 0; six to two
        // keeps the first two and drops the rest.
        mixed[f * out + c] = in[c % pcm->channels];
      }
    }
  }
  // Rate: linear interpolation between neighbouring frames.
  const double ratio = pcm->sampleRate / processing.sampleRate;
  // ratio is source frames per output frame: 44,100 Hz to 48,000 Hz gives 0.91875, so 44,100
  // frames become 48,000. The count stays a double until the limit is checked, because converting
  // an out-of-range value to an integer is undefined.
  const double wanted = std::round(static_cast<double>(frames) / ratio) * out;
  // A header can claim any rate: refuse a result no clip needs (over 2^28 samples, 1 GiB).
  if (wanted > static_cast<double>(std::size_t{1} << 28)) {
    throw std::length_error("the audio clip would take more than 2^28 samples");
  }
  const auto outFrames = static_cast<std::size_t>(wanted) / out;
  std::vector<float> resampled(outFrames * out);
  for (std::size_t f = 0; f < outFrames; ++f) {
    const double position = f * ratio;
    // Both neighbours are clamped to the last frame. Doubling the rate of 2 frames asks for
    // positions 0, 0.5, 1 and 1.5, and the last one repeats frame 1. With no frames the loop does
    // not run, so frames - 1 cannot wrap.
    const auto left = std::min(static_cast<std::size_t>(position), frames - 1);
    const auto right = std::min(left + 1, frames - 1);
    const auto t = static_cast<float>(position - static_cast<double>(left));
    for (int c = 0; c < out; ++c) {
      resampled[f * out + c] = mixed[left * out + c] * (1 - t) + mixed[right * out + c] * t;
    }
  }
  return mx::array(resampled.data(), {static_cast<int>(resampled.size())}, mx::float32);
}

}  // namespace VantrelCommon
