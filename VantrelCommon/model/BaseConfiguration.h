#pragma once

// The members of config.json that every architecture shares: the model type, the quantization
// (global and per layer), the nested text configuration's and the top-level end-of-sequence ids.
// Other keys are ignored here; each architecture decodes its own record from the same bytes.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "VantrelCommon/model/StringOrNumber.h"
#include "nn/Quantized.h"

namespace json {
class Encoder;
}  // namespace json

namespace VantrelCommon {

struct BaseConfiguration {
  struct Quantization {
    Quantization(int groupSize, int bits,
                 std::optional<nn::QuantizationMode> storedMode = std::nullopt)
        : groupSize(groupSize), bits(bits), storedMode(storedMode) {}

    int groupSize;
    int bits;
    std::optional<nn::QuantizationMode> storedMode;  // "mode": affine, mxfp4, mxfp8, nvfp4

    // The stored mode, affine when none is stored.
    nn::QuantizationMode mode() const { return storedMode.value_or(nn::QuantizationMode::Affine); }
    std::tuple<int, int, nn::QuantizationMode> asTuple() const { return {groupSize, bits, mode()}; }
    // Compares the stored fields: no mode differs from a stored affine.
    bool operator==(const Quantization&) const = default;

    static Quantization decode(const json::Decoder& decoder);
    static constexpr std::string_view kTypeName = "Quantization";
    // Writes "group_size", "bits" and "mode" (when stored) into encoder.
    void encode(json::Encoder& encoder) const;
  };

  // Per-layer setting: quantize with a specification, or skip (stay unquantized).
  struct QuantizationOption {
    static QuantizationOption quantize(Quantization q) { return QuantizationOption(q); }
    static QuantizationOption skip() { return QuantizationOption(std::nullopt); }
    bool isSkip() const { return !quantization; }
    std::optional<Quantization> quantization;  // absent for skip

   private:
    explicit QuantizationOption(std::optional<Quantization> q) : quantization(q) {}
  };

  struct PerLayerQuantization {
    // Default for layers without an entry.
    std::optional<Quantization> quantization;
    // Dotted layer path -> setting.
    std::map<std::string, QuantizationOption> perLayerQuantization;

    // skip gives none, quantize its specification; paths without an entry (exact match only)
    // get the default.
    std::optional<Quantization> quantizationFor(const std::string& layer) const;
  };

  // The decoded form of the "quantization" member.
  struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;

    static QuantizationContainer decode(const json::Decoder& decoder);
    static constexpr std::string_view kTypeName = "QuantizationContainer";
    void encode(json::Encoder& encoder) const;
  };

  // "text_config": only its end-of-sequence ids are read.
  struct TextConfiguration {
    std::optional<IntOrIntArray> eosTokenIds;
    static TextConfiguration decode(const json::Decoder& decoder);
    static constexpr std::string_view kTypeName = "TextConfiguration";
    void encode(json::Encoder& encoder) const;
  };

  std::string modelType;                                       // "model_type", required
  std::optional<QuantizationContainer> quantizationContainer;  // "quantization"
  std::optional<TextConfiguration> textConfiguration;          // "text_config"
  std::optional<IntOrIntArray> eosTokenIds;                    // "eos_token_id"

  std::optional<Quantization> quantization() const;
  std::optional<PerLayerQuantization> perLayerQuantization() const;
  // The top-level ids when "eos_token_id" is present (even empty), else text_config's, else none.
  std::set<std::int64_t> effectiveEOSTokenIds() const;

  static BaseConfiguration decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "BaseConfiguration";
  void encode(json::Encoder& encoder) const;

  // Decodes the bytes of config.json (JSON5 allowed); throws json::DecodingError.
  static BaseConfiguration fromJSON(std::string_view text);
};

}  // namespace VantrelCommon
