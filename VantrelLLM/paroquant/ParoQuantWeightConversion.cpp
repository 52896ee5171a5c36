/*
 * Rewrites the names and layouts of checkpoint tensors, in place in the weights map, into those
 * the patched model expects. convertAutoAWQWeights turns packed AutoAWQ layers into weight, scales
 * and biases. splitFusedInProjBA and stackExpertWeights look for those converted names, so on an
 * AutoAWQ checkpoint they have to run after it. renameExpertRotations handles the experts' shared
 * rotation tensors, whose names the stacking ignores.
 */
#include "VantrelLLM/paroquant/ParoQuantWeightConversion.h"

#include <mlx/ops.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "VantrelLLM/paroquant/RotationChecks.h"

namespace VantrelLLM {

using VantrelCommon::Weights;

namespace {

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.ends_with(suffix);
}

// The text must end with the suffix; callers test that first.
std::string dropSuffix(const std::string& text, std::string_view suffix) {
  return text.substr(0, text.size() - suffix.size());
}

// A sorted snapshot of the names lets callers erase and insert entries while they loop, which
// would invalidate iterators of the map itself.
std::vector<std::string> namesOf(const Weights& weights) {
  std::vector<std::string> names;
  names.reserve(weights.size());
  for (const auto& [name, array] : weights) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Turns {n} into {1, n}, the shape validateRotatedLinear requires of channel_scales. Other ranks
// pass through, so applying it twice changes nothing.
mx::array asRow(const mx::array& array) {
  if (array.ndim() != 1) return array;
  return mx::reshape(array, {1, array.shape(0)});
}

bool isDecimal(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

mx::array unpackAWQNibbles(const mx::array& words) {
  const int rows = words.shape(0);
  const int columns = words.shape(1);
  // Sign extension keeps bits 0 … 31 of each word, so a negative word unpacks like its unsigned
  // bit pattern.
  auto wide = mx::expand_dims(mx::astype(words, mx::int64), 2);
  // The eight shifts broadcast against {rows, columns, 1}, giving each word a last axis with its
  // eight nibbles, lowest bits first.
  const auto shifts = mx::array({0, 4, 8, 12, 16, 20, 24, 28}, {1, 1, 8}, mx::int64);
  auto values = mx::astype(mx::bitwise_and(mx::right_shift(wide, shifts), mx::array(15, mx::int64)),
                           mx::uint8);
  // Output i is taken from nibble order[i]. The word 0x76543210, whose nibble p holds p, unpacks
  // to 0, 4, 1, 5, 2, 6, 3, 7.
  const auto order = mx::array({0, 4, 1, 5, 2, 6, 3, 7}, mx::int32);
  return mx::reshape(mx::take(values, order, 2), {rows, columns * 8});
}

mx::array packMLXNibbles(const mx::array& values) {
  const int rows = values.shape(0);
  // The column count must be a multiple of 8, or the reshape throws.
  auto grouped = mx::reshape(values, {rows, -1, 8});
  const int words = grouped.shape(1);
  auto nibble = [&](int p) {
    auto column = mx::slice(grouped, {0, 0, p}, {rows, words, p + 1});
    // Widened before the shift, since a uint8 would lose the bits moved past its top.
    return mx::reshape(mx::astype(column, mx::uint32), {rows, words});
  };
  auto word = nibble(0);
  for (int p = 1; p < 8; ++p) {
    // Value p of a group lands in bits 4p to 4p + 3, so 1, 2 and six zeros pack to 0x21. Values
    // above 15 would spill into their neighbour.
    word = mx::bitwise_or(word, mx::left_shift(nibble(p), mx::array(4 * p, mx::uint32)));
  }
  return word;
}

mx::Dtype rotationParameterDType(const Weights& weights) {
  // A theta is preferred and channel_scales is the fallback. Within each, the first name in
  // ascending order decides, so the result does not depend on map order.
  for (const std::string_view suffix : {"theta", "channel_scales"}) {
    const auto names = namesOf(weights);
    const auto found = std::find_if(names.begin(), names.end(), [&](const std::string& name) {
      return endsWith(name, suffix);
    });
    if (found == names.end()) continue;
    const auto dtype = weights.at(*found).dtype();
    checkRotationElementType(*found, dtype);
    return dtype;
  }
  return mx::float16;
}

void convertAutoAWQWeights(Weights& weights) {
  std::set<std::string> prefixes;
  for (const auto& [name, array] : weights) {
    // The prefix keeps its trailing dot: "a.b.qweight" gives "a.b.", to which the sibling names
    // are appended directly.
    if (endsWith(name, ".qweight")) prefixes.insert(dropSuffix(name, "qweight"));
  }
  if (prefixes.empty()) return;
  const auto dtype = rotationParameterDType(weights);
  // The biases come from the scales in the AutoAWQ orientation, before the second loop
  // transposes the scales.
  for (const auto& prefix : prefixes) {
    auto zeros = weights.find(prefix + "qzeros");
    if (zeros == weights.end()) continue;
    const auto z = zeros->second;
    weights.erase(zeros);
    auto scales = weights.find(prefix + "scales");
    if (scales == weights.end()) continue;
    // scale * (q - zero) equals scale * q + bias with bias = -scale * zero; scale 0.5 and zero 8
    // give -4. The product is formed in float32 and rounded to the target type once, at the end.
    auto biases = mx::negative(mx::astype(scales->second, mx::float32)) *
                  mx::astype(unpackAWQNibbles(z), mx::float32);
    weights.insert_or_assign(prefix + "biases", mx::astype(mx::transpose(biases), dtype));
  }
  for (const auto& name : namesOf(weights)) {
    if (endsWith(name, "qweight")) {
      const auto q = weights.at(name);
      weights.erase(name);
      // Transposing comes before packing because words are packed along the last axis, which must
      // be the inputs. A {1024, 64} qweight unpacks to {1024, 512}, turns into {512, 1024} and
      // packs to {512, 128}.
      weights.insert_or_assign(dropSuffix(name, "qweight") + "weight",
                               packMLXNibbles(mx::transpose(unpackAWQNibbles(q))));
    } else if (endsWith(name, "channel_scales")) {
      // Tested before the "scales" branch, whose ending these names share; there they would be
      // transposed and cast.
      if (prefixes.contains(dropSuffix(name, "channel_scales"))) {
        weights.insert_or_assign(name, asRow(weights.at(name)));
      }
    } else if (endsWith(name, "scales")) {
      // Scales of layers without a qweight are already in the target orientation and stay
      // untouched.
      if (prefixes.contains(dropSuffix(name, "scales"))) {
        weights.insert_or_assign(name, mx::astype(mx::transpose(weights.at(name)), dtype));
      }
    }
  }
}

void splitFusedInProjBA(Weights& weights) {
  static constexpr std::string_view fused = ".in_proj_ba.weight";
  for (const auto& name : namesOf(weights)) {
    if (!endsWith(name, fused)) continue;
    const auto layer = dropSuffix(name, fused);
    // A checkpoint that already has the separate layer keeps both forms as they are.
    if (weights.contains(layer + ".in_proj_b.weight")) continue;
    for (const std::string suffix : {".weight", ".scales", ".biases", ".bias"}) {
      auto found = weights.find(layer + ".in_proj_ba" + suffix);
      if (found == weights.end()) continue;
      const auto t = found->second;
      weights.erase(found);
      const int n = t.shape(0);
      const int half = n / 2;
      auto rows = [&](int begin, int end) {
        auto start = mx::Shape(t.ndim(), 0);
        auto stop = t.shape();
        start[0] = begin;
        stop[0] = end;
        return mx::slice(t, start, stop);
      };
      // The first half of the rows becomes in_proj_b and the rest in_proj_a: of 8 rows, 0 to 3 and
      // 4 to 7. Rows are whole outputs, so packed words are not cut.
      weights.insert_or_assign(layer + ".in_proj_b" + suffix, rows(0, half));
      weights.insert_or_assign(layer + ".in_proj_a" + suffix, rows(half, n));
    }
  }
}

void stackExpertWeights(Weights& weights) {
  static constexpr std::string_view marker = ".experts.";
  // group key -> (kind, expert index) -> source name
  std::map<std::string, std::map<std::pair<std::string, int>, std::string>> groups;
  std::map<std::string, int> largestIndex;
  for (const auto& name : namesOf(weights)) {
    const auto at = name.find(marker);
    if (at == std::string::npos) continue;
    std::vector<std::string> parts;
    std::string part;
    // The added dot flushes the last part. "m.experts.3.up_proj.weight" yields "3", "up_proj" and
    // "weight", and joins the group "m.switch_mlp.up_proj".
    for (char c : name.substr(at + marker.size()) + ".") {
      if (c != '.') {
        part += c;
      } else if (!part.empty()) {
        parts.push_back(std::move(part));
        part.clear();
      }
    }
    if (parts.size() != 3 || !isDecimal(parts[0])) continue;
    if (parts[2] != "weight" && parts[2] != "scales" && parts[2] != "biases") continue;
    // Indices too long for an int are not expert numbers of any real checkpoint.
    if (parts[0].size() > 6) continue;
    const int index = std::stoi(parts[0]);
    const auto group = name.substr(0, at) + ".switch_mlp." + parts[1];
    groups[group][{parts[2], index}] = name;
    // The largest index is shared by the kinds of a group, so a kind that lacks the last expert
    // counts as incomplete.
    largestIndex[group] = std::max(largestIndex[group], index);
  }
  for (const auto& [group, members] : groups) {
    const int last = largestIndex[group];
    for (const std::string kind : {"weight", "scales", "biases"}) {
      const auto target = group + "." + kind;
      if (weights.contains(target)) continue;
      std::vector<std::string> sources;
      for (int i = 0; i <= last; ++i) {
        auto found = members.find({kind, i});
        // Stops at the first gap. Experts 0, 1 and 3 give two sources where four are needed, so
        // nothing is stacked and the separate tensors remain.
        if (found == members.end()) break;
        sources.push_back(found->second);
      }
      if (static_cast<int>(sources.size()) != last + 1) continue;
      std::vector<mx::array> arrays;
      arrays.reserve(sources.size());
      for (const auto& source : sources) arrays.push_back(weights.at(source));
      // The expert index becomes the first axis: four {512, 128} weights stack to {4, 512, 128}.
      weights.insert_or_assign(target, mx::stack(arrays, 0));
      for (const auto& source : sources) weights.erase(source);
    }
  }
}

void renameExpertRotations(Weights& weights) {
  std::vector<std::pair<std::string, std::string>> rules;
  for (const std::string projection : {"gate_up", "down"}) {
    for (const std::string parameter : {"theta", "pairs", "channel_scales"}) {
      // Maps "m.experts.down_weight_theta" to "m.switch_mlp.down_rot.theta", the form
      // patchRotateSwitchGLUs looks up.
      rules.emplace_back(".experts." + projection + "_weight_" + parameter,
                         ".switch_mlp." + projection + "_rot." + parameter);
    }
  }
  for (const auto& name : namesOf(weights)) {
    for (const auto& [oldEnding, newEnding] : rules) {
      if (!endsWith(name, oldEnding)) continue;
      // Held by value because the erase below destroys the map's own entry.
      auto array = weights.at(name);
      weights.erase(name);
      if (endsWith(newEnding, "channel_scales")) array = asRow(array);
      weights.insert_or_assign(dropSuffix(name, oldEnding) + newEnding, array);
      break;
    }
  }
}

}  // namespace VantrelLLM
