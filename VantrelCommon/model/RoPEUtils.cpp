/*
 * Turns a model's scaling dictionary into a rotary layer, checks such a dictionary, and applies a
 * layer at a cache's position. initializeRope picks the type through ropeScalingType, tests dims
 * and base before it builds a layer, then branches on the type and reads the entries that branch
 * needs. It does not call validateRoPEConfiguration, so it repeats the checks its own dereferences
 * rely on. Rejections here go through refuse, which throws, so the code after a failed check does
 * not run. The one piece of shared state is the constant set of default type names.
 */
#include "VantrelCommon/model/RoPEUtils.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"

namespace VantrelCommon {

namespace {

// The pointer is borrowed from the map, so it must not outlive the dictionary it was looked up in.
const StringOrNumber* entry(const StringOrNumberMap& scaling, const std::string& key) {
  auto it = scaling.find(key);
  return it == scaling.end() ? nullptr : &it->second;
}

// A float-readable entry, or fallback when missing or unreadable.
float floatOr(const std::optional<StringOrNumberMap>& scaling, const std::string& key,
              float fallback) {
  if (!scaling) return fallback;
  const auto* v = entry(*scaling, key);
  if (!v) return fallback;
  // asFloat also reads ints, bools and one-element lists: 8 and [8] both give 8.0, while the text
  // "8" gives the fallback.
  return v->asFloat().value_or(fallback);
}

// Being noreturn, it lets callers dereference a pointer or optional right after the check that
// refuses an empty one.
[[noreturn]] void refuse(const std::string& text) {
  throw ModelFactoryError::invalidConfiguration(text);
}

bool isYarn(const std::string& type) {
  return type == "yarn" || type == "deepseek_yarn" || type == "telechat3-yarn";
}

}  // namespace

std::optional<std::string> ropeScalingType(const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling) return std::nullopt;
  // A "type" that is present but not a string ends the search: {"type": 1, "rope_type": "yarn"}
  // gives none, and "rope_type" is not looked at.
  if (const auto* t = entry(*scaling, "type")) {
    if (const auto* s = t->stringValue()) return *s;
    return std::nullopt;
  }
  if (const auto* t = entry(*scaling, "rope_type")) {
    if (const auto* s = t->stringValue()) return *s;
  }
  return std::nullopt;
}

const std::set<std::string>& defaultSupportedRoPETypes() {
  // "dynamic" is left out on purpose of the default set: initializeRope admits it by a separate
  // test, and validation accepts it only when the caller's supportedTypes names it.
  static const std::set<std::string> types = {"default", "linear",        "proportional",
                                              "llama3",  "longrope",      "mrope",
                                              "yarn",    "deepseek_yarn", "telechat3-yarn"};
  return types;
}

std::shared_ptr<nn::RoPELayer> initializeRope(int dims, float base, bool traditional,
                                              const std::optional<StringOrNumberMap>& scaling,
                                              std::optional<int> maxPositionEmbeddings) {
  // A missing dictionary or type becomes "default". Any other type must therefore have come from
  // the dictionary, which is what lets the llama3 branch dereference scaling without a check.
  const std::string type = ropeScalingType(scaling).value_or("default");
  if (!defaultSupportedRoPETypes().count(type) && type != "dynamic") {
    refuse("Unsupported RoPE type: " + type);
  }
  // fast::rope rotates pairs of features: an odd or empty width fails on the first call.
  if (dims <= 0 || dims % 2 != 0) {
    refuse("RoPE requires a positive, even number of dimensions, got " + std::to_string(dims));
  }
  // A base at or below zero turns every frequency into NaN (or infinity).
  if (!(base > 0) || !std::isfinite(base)) {
    refuse("RoPE requires a positive, finite base (rope_theta), got " + std::to_string(base));
  }
  if (type == "default") return std::make_shared<nn::RoPE>(dims, traditional, base, 1.0f);
  if (type == "linear") {
    const float factor = floatOr(scaling, "factor", 1.0f);
    // The layer takes the inverse of the factor: a factor of 4 gives a scale of 0.25, and a
    // missing factor gives 1, the same layer as the default type.
    return std::make_shared<nn::RoPE>(dims, traditional, base, 1.0f / factor);
  }
  if (type == "proportional") {
    return std::make_shared<ProportionalRoPE>(dims, traditional, scaling, base);
  }
  if (type == "dynamic") {
    return std::make_shared<DynamicNTKRoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional,
                                            base, floatOr(scaling, "factor", 1.0f));
  }
  if (type == "llama3") {
    return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional,
                                        base, *scaling);
  }
  if (isYarn(type)) {
    int original = 4096;
    if (scaling) {
      if (const auto* v = entry(*scaling, "original_max_position_embeddings")) {
        // asInt does not convert floats, so 4096 stays in place unless the entry is an int, a
        // one-element int list or a bool.
        if (auto i = v->asInt()) original = static_cast<int>(*i);
      }
    }
    // yarnMScales, ropeAttentionFactor and yarnTruncate throw on a malformed entry, unlike
    // floatOr, which falls back without an error.
    const auto mscales = yarnMScales(scaling);
    return std::make_shared<YarnRoPE>(
        dims, traditional, maxPositionEmbeddings.value_or(2048), base,
        floatOr(scaling, "factor", 32.0f), original, floatOr(scaling, "beta_fast", 32.0f),
        floatOr(scaling, "beta_slow", 1.0f), mscales.mscale, mscales.mscaleAllDim,
        ropeAttentionFactor(scaling, "YaRN"), yarnTruncate(scaling));
  }
  if (type == "longrope") {
    // These checks must stay ahead of the construction below, which dereferences all three
    // readings. asFloats turns a lone number into a one-element list, so a scalar factor passes
    // here.
    if (!scaling) refuse("longrope requires scaling_config");
    const auto* original = entry(*scaling, "original_max_position_embeddings");
    if (!original || !original->asInt())
      refuse("longrope requires original_max_position_embeddings");
    const auto* shortFactor = entry(*scaling, "short_factor");
    if (!shortFactor || !shortFactor->asFloats()) refuse("longrope requires short_factor");
    const auto* longFactor = entry(*scaling, "long_factor");
    if (!longFactor || !longFactor->asFloats()) refuse("longrope requires long_factor");
    const auto magnitude = ropeAttentionFactor(scaling, "LongRoPE");
    // The same magnitude fills both of the last arguments, so one attention_factor overrides the
    // pair; when it is absent both stay empty.
    return std::make_shared<SuScaledRoPE>(
        dims, base, maxPositionEmbeddings.value_or(131072), static_cast<int>(*original->asInt()),
        *shortFactor->asFloats(), *longFactor->asFloats(), magnitude, magnitude);
  }
  if (type == "mrope") {
    if (scaling) {
      if (const auto* section = entry(*scaling, "mrope_section")) {
        if (section->isInt() || (section->isInts() && section->asInts()->size() != 3)) {
          refuse("mrope_section must contain three positive integers");
        }
      }
    }
    // The section is checked but not handed on: the layer is built with the same arguments as for
    // the default type.
    return std::make_shared<nn::RoPE>(dims, traditional, base, 1.0f);
  }
  // Reached only if a name is added to the supported set without a branch above; it also keeps the
  // function from ending without a return value.
  refuse("Unsupported RoPE type: " + type);
}

std::optional<float> ropeAttentionFactor(const std::optional<StringOrNumberMap>& scaling,
                                         const std::string& kind) {
  const auto* v = scaling ? entry(*scaling, "attention_factor") : nullptr;
  if (!v) return std::nullopt;
  const auto factor = v->asFloat();
  // An entry that cannot be read as a number is checked as 0, which is refused, so factor holds a
  // value on return.
  checkRoPEAttentionFactor(factor.value_or(0.0f), kind);
  return factor;
}

YarnMScales yarnMScales(const std::optional<StringOrNumberMap>& scaling) {
  // A missing key reads as 0, which the test below treats as not given. Both keys are read before
  // that test, so a malformed second entry throws even when the first is missing.
  auto read = [&](const std::string& key) {
    const auto* v = scaling ? entry(*scaling, key) : nullptr;
    if (!v) return 0.0f;
    const auto value = v->asFloat();
    if (!value || !std::isfinite(*value)) refuse("YaRN " + key + " must be a finite number");
    return *value;
  };
  const float mscale = read("mscale");
  const float mscaleAllDim = read("mscale_all_dim");
  // The empty braces take the struct's defaults: mscale 0.7 without mscale_all_dim gives the pair
  // 1 and 0, not 0.7 and 0.
  if (mscale == 0 || mscaleAllDim == 0) return {};
  return {mscale, mscaleAllDim};
}

bool yarnTruncate(const std::optional<StringOrNumberMap>& scaling) {
  const auto* v = scaling ? entry(*scaling, "truncate") : nullptr;
  if (!v) return true;
  // The bool test comes first because asInt also reads integers; without it a 1 or a 0 would pass
  // as true or false.
  if (!v->isBool()) refuse("YaRN truncate must be true or false");
  return v->asInt().value_or(1) != 0;
}

void checkRoPEAttentionFactor(float factor, const std::string& kind) {
  // Both tests are needed: infinity is above 0, and NaN <= 0 is false, so the comparison alone
  // would let either through.
  if (!std::isfinite(factor) || factor <= 0) {
    refuse(kind + " attention_factor must be a positive, finite number");
  }
}

void validateRoPEConfiguration(const std::optional<StringOrNumberMap>& scaling,
                               const std::string& context,
                               const std::optional<std::set<std::string>>& supportedTypes) {
  if (!scaling) return;
  // The lambda does not return, because refuse throws; the dereferences of s below depend on that.
  auto fail = [&](const std::string& message) { refuse(context + ": " + message); };
  const auto& supported = supportedTypes ? *supportedTypes : defaultSupportedRoPETypes();

  std::optional<std::string> type;
  // "type" wins over "rope_type" as in ropeScalingType, but a value that is not a string is an
  // error here instead of no type.
  const StringOrNumber* typeEntry = entry(*scaling, "type");
  if (!typeEntry) typeEntry = entry(*scaling, "rope_type");
  if (typeEntry) {
    const auto* s = typeEntry->stringValue();
    if (!s) fail("type must be a string");
    if (!supported.count(*s)) fail("unsupported type '" + *s + "'");
    type = *s;
  }
  // Checked whatever the type is, and also when the dictionary names no type.
  if (const auto* factor = entry(*scaling, "factor"); factor && !factor->asFloat()) {
    fail("factor must be numeric");
  }
  if (!type) return;
  if (*type == "llama3") {
    // These entries are optional: a missing one passes, and one that is present must read as a
    // number. The longrope entries below are required.
    for (const char* key :
         {"low_freq_factor", "high_freq_factor", "original_max_position_embeddings"}) {
      if (const auto* v = entry(*scaling, key); v && !v->asFloat()) {
        fail(std::string(key) + " must be numeric");
      }
    }
  } else if (*type == "longrope") {
    const auto* original = entry(*scaling, "original_max_position_embeddings");
    if (!original || !original->asInt()) fail("longrope requires original_max_position_embeddings");
    const auto* shortFactor = entry(*scaling, "short_factor");
    if (!shortFactor || !shortFactor->asFloats()) fail("longrope requires numeric short_factor");
    const auto* longFactor = entry(*scaling, "long_factor");
    if (!longFactor || !longFactor->asFloats()) fail("longrope requires numeric long_factor");
  } else if (*type == "mrope") {
    validateMROPESection(scaling, context);
  }
}

void validateMROPESection(const std::optional<StringOrNumberMap>& scaling,
                          const std::string& context) {
  const StringOrNumber* section = scaling ? entry(*scaling, "mrope_section") : nullptr;
  // A string, float, float list or bool stops here. A lone integer goes on and is refused below
  // with the other message, so 5 and [16, 24] both report three positive integers.
  if (!section || !(section->isInt() || section->isInts())) {
    refuse(context + ": mrope_section must be an array of integers");
  }
  const auto values = section->asInts();
  // isInts is tested because asInts would turn a lone integer into a list. [16, 24, 24] passes;
  // [16, 24, 0] fails in the loop.
  bool valid = section->isInts() && values->size() == 3;
  if (valid) {
    for (auto v : *values) valid = valid && v > 0;
  }
  if (!valid) refuse(context + ": mrope_section must contain three positive integers");
}

mx::array applyRotaryPosition(nn::RoPELayer& rope, const mx::array& x,
                              const std::optional<RoPEOffset>& offset) {
  if (!offset) return rope(x, 0);
  if (offset->isScalar()) return rope(x, offset->scalarValue());
  return rope(x, offset->batchOffsets());
}

mx::array applyRotaryPosition(nn::RoPELayer& rope, const mx::array& x, const KVCache* cache) {
  // The spelled-out optional selects the offset overload; an empty one means position 0.
  if (!cache) return applyRotaryPosition(rope, x, std::optional<RoPEOffset>());
  return applyRotaryPosition(rope, x, std::optional<RoPEOffset>(cache->ropeOffset()));
}

}  // namespace VantrelCommon
