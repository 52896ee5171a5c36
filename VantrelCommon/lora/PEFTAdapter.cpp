/*
 * Reads a PEFT adapter folder and recasts it as a native LoRA container. The configuration is
 * decoded and judged first; then the tensors are renamed, transposed and gathered by native name,
 * while the module names found after the layer numbers become the container's keys. Settings and
 * tensor kinds recognised as unsupported end in an error, and other tensor names are passed over.
 */
#include "VantrelCommon/lora/PEFTAdapter.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "json/Parse.h"

namespace VantrelCommon {

namespace {

constexpr std::size_t kConfigurationLimit = 1 << 24;
constexpr std::string_view kPrefix = "base_model.model.";

bool endsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: the sizes are unsigned, so subtracting a longer suffix would
  // wrap around to a huge offset.
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An optional sign followed by at least one decimal digit.
bool isInteger(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Reached by an empty string and by a lone sign, both of which all_of would accept as an empty
  // range.
  if (i == s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Whether a PEFT member that changes the arithmetic holds anything: a non-empty object or list,
// a true flag, or a bias mode other than "none".
bool isSet(const json::KeyedContainer& c, std::string_view key) {
  auto decoder = c.decoderIfPresent(key);
  if (!decoder) return false;
  const auto& node = decoder->node();
  if (node.is_boolean()) return node.get<bool>();
  if (node.is_string()) return node.get<std::string>() != "none";
  if (node.is_object() || node.is_array()) return !node.empty();
  // Other kinds, such as a number, count as set, so an unexpected form is refused rather than
  // ignored.
  return true;
}

}  // namespace

// With alpha 16 and r 4 the plain scale is 4 and the rank-stabilised one 8. A decoded
// configuration has a positive r, so the divisor is not zero.
float PEFTAdapterConfiguration::scale() const {
  // PEFT's scaling: α/r, or α/√r for rank-stabilised adapters.
  return useRslora ? loraAlpha / std::sqrt(static_cast<float>(r))
                   : loraAlpha / static_cast<float>(r);
}

PEFTAdapterConfiguration PEFTAdapterConfiguration::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  PEFTAdapterConfiguration out;
  out.peftType = c.optionalOr<std::string>("peft_type", "LORA");
  out.r = c.required<int>("r");
  if (out.r <= 0) throw c.dataCorruptedError("r", "PEFT LoRA rank must be positive");
  out.loraAlpha = c.required<float>("lora_alpha");
  out.loraDropout = c.optionalOr<float>("lora_dropout", 0.0f);
  // Written as a negation so that NaN, which fails both comparisons, is refused too.
  if (!(out.loraDropout >= 0.0f && out.loraDropout < 1.0f)) {
    throw c.dataCorruptedError("lora_dropout", "PEFT LoRA dropout must be in the range [0, 1)");
  }
  out.targetModules = c.required<std::vector<std::string>>("target_modules");
  out.useDora = c.optionalOr<bool>("use_dora", false);
  out.useRslora = c.optionalOr<bool>("use_rslora", false);
  for (const char* key :
       {"rank_pattern", "alpha_pattern", "modules_to_save", "bias", "lora_bias"}) {
    // Recorded here rather than thrown, so decoding succeeds and fromPEFT makes the refusal. The
    // first hit in this list's order wins, whatever the order in the file.
    if (isSet(c, key)) {
      out.unsupportedKey = key;
      break;
    }
  }
  return out;
}

void PEFTAdapterConfiguration::encode(json::Encoder& e) const {
  e.encode("peft_type", peftType);
  e.encode("r", r);
  e.encode("lora_alpha", loraAlpha);
  e.encode("lora_dropout", loraDropout);
  e.encode("target_modules", targetModules);
  e.encode("use_dora", useDora);
  // Leaving it out when false loses nothing, since decode takes an absent key as false.
  if (useRslora) e.encode("use_rslora", true);
}

std::optional<std::string> peftLayerKey(const std::string& modulePath) {
  const auto parts = nn::detail::splitPath(modulePath);
  if (parts.size() < 3) return std::nullopt;
  // "model.layers.3.mlp.up_proj" gives "mlp.up_proj". The search starts at the second part, and
  // the first "layers" followed by an integer decides; a path that ends at the integer has no key.
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    if (parts[i] != "layers" || !isInteger(parts[i + 1])) continue;
    std::string key;
    for (std::size_t j = i + 2; j < parts.size(); ++j) key += (j > i + 2 ? "." : "") + parts[j];
    if (key.empty()) return std::nullopt;
    return key;
  }
  return std::nullopt;
}

LoRAContainer LoRAContainer::fromPEFT(const std::filesystem::path& directory, int numLayers) {
  const auto peft = json::decode<PEFTAdapterConfiguration>(
      json::readFile(directory / "adapter_config.json", kConfigurationLimit));
  // The configuration's refusals come before the weights are read, so an unsupported adapter costs
  // no tensor loading.
  if (upper(peft.peftType) != "LORA") {
    throw ModelAdapterError::unsupportedAdapterType("PEFT adapter type " + peft.peftType +
                                                    " (only LORA is supported)");
  }
  if (peft.useDora) throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with use_dora=true");
  if (peft.unsupportedKey) {
    throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with " + *peft.unsupportedKey);
  }

  auto [tensors, metadata] = loadSafetensorsConcurrently({directory / "adapter_model.safetensors"});
  // Ordering by name makes the outcome independent of the order the loader returns: the same bad
  // tensor is reported first, and a clash names its two sources in the same order.
  std::map<std::string, mx::array> sorted(tensors.begin(), tensors.end());
  std::map<std::string, std::pair<std::string, mx::array>>
      mapped;  // native name -> (source, array)
  std::set<std::string> layerKeys;
  for (const auto& [source, tensor] : sorted) {
    std::string name = source.starts_with(kPrefix) ? source.substr(kPrefix.size()) : source;
    if (endsWith(name, ".lora_A.bias") || endsWith(name, ".lora_B.bias")) {
      throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with lora_bias");
    }
    if (name.find(".lora_embedding_A") != std::string::npos ||
        name.find(".lora_embedding_B") != std::string::npos) {
      throw ModelAdapterError::unsupportedAdapterType("PEFT LORA with embedding adapters");
    }
    std::string native;
    std::string modulePath;
    if (endsWith(name, ".lora_A.weight")) {
      modulePath = name.substr(0, name.size() - std::string_view(".lora_A.weight").size());
      native = modulePath + ".lora_a";
    } else if (endsWith(name, ".lora_B.weight")) {
      modulePath = name.substr(0, name.size() - std::string_view(".lora_B.weight").size());
      native = modulePath + ".lora_b";
    } else {
      continue;
    }
    // The prefix is optional, so a file that holds a name both with and without it arrives twice
    // at one native name. Neither can be preferred, so the file is refused.
    if (auto existing = mapped.find(native); existing != mapped.end()) {
      throw ModelAdapterError::unsupportedAdapterType("PEFT tensors " + existing->second.first +
                                                      " and " + source + " both map to " + native);
    }
    // PEFT stores A as [rank, inputs] and B as [outputs, rank], while the native arrays are
    // [inputs, rank] and [rank, outputs]. At rank 8 with 128 inputs, A goes from [8, 128] to [128,
    // 8].
    mapped.emplace(native, std::make_pair(source, mx::transpose(tensor)));
    // The set folds layers together: q_proj in layers 0 and 1 yields one key, "q_proj".
    if (auto key = peftLayerKey(modulePath)) layerKeys.insert(*key);
  }

  std::vector<std::pair<std::string, mx::array>> flat;
  std::map<std::string, LoRAContainer::Source> sources;
  for (const auto& [native, entry] : mapped) {
    flat.emplace_back(native, entry.second);
    sources.emplace(native, LoRAContainer::Source{entry.first, true});
  }
  // The caller supplies numLayers, as nothing decoded from the PEFT record gives a layer count.
  // The keys are passed as a list even when none were found, and an empty list adapts no module,
  // unlike an absent one, which selects the defaults.
  LoRAConfiguration configuration(
      numLayers, LoRAConfiguration::FineTuneType::lora,
      LoRAConfiguration::LoRAParameters(
          peft.r, peft.scale(), peft.loraDropout,
          std::vector<std::string>(layerKeys.begin(), layerKeys.end())));
  return LoRAContainer(std::move(configuration), nn::ModuleParameters::unflattened(flat),
                       std::move(sources));
}

}  // namespace VantrelCommon
