/*
 * Matches checkpoint tensor names to modules of a built model and swaps those modules for rotation
 * layers. Both patch functions follow one path: weight names give layer paths, an index gives the
 * modules, shape and type checks fill a replacement list, and a fresh index confirms the swap.
 * Because the list is applied only after its last entry passed, a failed check leaves the model as
 * that function found it. The switch GLUs must be patched before the linear layers, since the
 * second pass recognizes the rotations inside the new GLUs and skips them.
 */
#include "VantrelLLM/paroquant/ParoQuantPatching.h"

#include <algorithm>
#include <set>
#include <vector>

#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/paroquant/ParoQuantError.h"
#include "VantrelLLM/paroquant/RotateQuantizedLinear.h"
#include "VantrelLLM/paroquant/RotateSwitchGLU.h"
#include "VantrelLLM/paroquant/RotationChecks.h"
#include "nn/Linear.h"
#include "nn/ModuleReplacement.h"

namespace VantrelLLM {

using VantrelCommon::Weights;

namespace {

using Shape = std::vector<std::int64_t>;

// The weight names ending with `suffix`, less it, in ascending order.
std::vector<std::string> prefixesEndingWith(const Weights& weights, const std::string& suffix) {
  std::vector<std::string> prefixes;
  for (const auto& [name, array] : weights) {
    // The strict comparison drops a name that is nothing but the suffix, so no prefix is empty.
    // With ".theta", "a.b.theta" gives "a.b".
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      prefixes.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  // Sorting makes the first layer reported in an error independent of the map's iteration order.
  std::sort(prefixes.begin(), prefixes.end());
  return prefixes;
}

// Widens MLX's 32-bit dimensions so that a shape compares directly with the 64-bit required ones.
Shape shapeOf(const mx::array& array) {
  return Shape(array.shape().begin(), array.shape().end());
}

// Unlike leafModuleIndex this also lists modules that have children, which is how a switch GLU can
// be found by its path.
std::map<std::string, std::shared_ptr<nn::Module>> namedModuleIndex(nn::Module& model) {
  std::map<std::string, std::shared_ptr<nn::Module>> index;
  for (auto& [path, module] : model.namedModules()) index.emplace(path, module);
  return index;
}

}  // namespace

std::map<std::string, std::shared_ptr<nn::Module>> leafModuleIndex(nn::Module& model) {
  std::map<std::string, std::shared_ptr<nn::Module>> index;
  for (auto& [path, module] : model.leafModules().flattened()) index.emplace(path, module);
  return index;
}

RotatedLinearGeometry validateRotatedLinear(
    const std::string& path, const std::map<std::string, std::shared_ptr<nn::Module>>& modules,
    const Weights& weights, int bits, int groupSize) {
  const auto found = modules.find(path);
  if (found == modules.end() || !found->second) throw ParoQuantError::rotationLayerNotFound(path);
  // The cast also accepts classes derived from nn::Linear, so the exact type is not what is
  // tested.
  const auto* linear = dynamic_cast<const nn::Linear*>(found->second.get());
  if (linear == nullptr) {
    throw ParoQuantError::rotationLayerTypeMismatch(path, found->second->typeName());
  }
  // The unquantized sizes, so that a layer already quantized reports its real input size.
  const auto [outputs, inputs] = linear->shape();
  for (const auto* key : {".theta", ".pairs", ".channel_scales", ".weight", ".scales", ".biases"}) {
    if (!weights.contains(path + key)) throw ParoQuantError::missingTensor(path + key);
  }
  const auto& theta = weights.at(path + ".theta");
  // A scalar theta has no first dimension to ask for; it counts as zero rotations and goes to the
  // geometry check like any other value.
  const std::int64_t krot = theta.ndim() > 0 ? theta.shape(0) : 0;
  checkRotationGeometry(path, inputs, groupSize, krot);
  // The 64-bit copies keep the product of input size and bits below from overflowing an int.
  const std::int64_t in = inputs;
  const std::int64_t out = outputs;
  // With 1024 inputs, 512 outputs, 4 bits, groups of 128 and krot 8, theta is {8, 512}, pairs {8,
  // 1024}, the packed weight {512, 128} and scales and biases {512, 8}. The weight's second size
  // counts 32-bit words, each holding 32 / bits values.
  const std::vector<std::pair<std::string, Shape>> required = {
      {".theta", {krot, in / 2}},         {".pairs", {krot, in}},
      {".channel_scales", {1, in}},       {".weight", {out, in * bits / 32}},
      {".scales", {out, in / groupSize}}, {".biases", {out, in / groupSize}},
  };
  for (const auto& [key, shape] : required) {
    const auto actual = shapeOf(weights.at(path + key));
    if (actual != shape) throw ParoQuantError::invalidTensorShape(path + key, shape, actual);
  }
  // The model's layer, not the checkpoint, decides whether a bias is expected.
  const bool hasBias = linear->bias.has_value();
  if (hasBias && !weights.contains(path + ".bias")) {
    throw ParoQuantError::missingTensor(path + ".bias");
  }
  return {inputs, outputs, hasBias, static_cast<int>(krot)};
}

void patchRotateSwitchGLUs(nn::Module& model, const Weights& weights, int groupSize) {
  const auto prefixes = prefixesEndingWith(weights, ".gate_up_rot.theta");
  const auto modules = namedModuleIndex(model);
  std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>> replacements;
  for (const auto& path : prefixes) {
    const auto found = modules.find(path);
    if (found == modules.end() || !found->second) {
      throw ParoQuantError::rotationLayerNotFound(path);
    }
    const auto* glu = dynamic_cast<const VantrelCommon::SwitchGLU*>(found->second.get());
    if (glu == nullptr) {
      throw ParoQuantError::rotationLayerTypeMismatch(path, found->second->typeName());
    }
    // Finding gate_up_rot.theta selects the GLU, but all six rotation tensors must then be
    // present.
    for (const auto* rotation : {".gate_up_rot.", ".down_rot."}) {
      for (const auto* parameter : {"theta", "pairs", "channel_scales"}) {
        const auto name = path + rotation + parameter;
        if (!weights.contains(name)) throw ParoQuantError::missingTensor(name);
      }
    }
    const auto& theta = weights.at(path + ".gate_up_rot.theta");
    const std::int64_t krot = theta.ndim() > 0 ? theta.shape(0) : 0;
    // The first rotation acts on the GLU's input size and the second on its hidden size, while one
    // krot, read from gate_up_rot, serves both.
    checkRotationGeometry(path + ".gate_up_rot", glu->inputDims, groupSize, krot);
    checkRotationGeometry(path + ".down_rot", glu->hiddenDims, groupSize, krot);
    replacements.emplace_back(
        path, std::make_shared<RotateSwitchGLU>(glu->inputDims, glu->hiddenDims, glu->numExperts,
                                                groupSize, static_cast<int>(krot), false));
  }
  if (replacements.empty()) return;
  nn::replaceModules(model, replacements, nn::Verify::noUnusedKeys);
  // The earlier index still holds the replaced modules, so the check needs a new one.
  const auto patched = namedModuleIndex(model);
  for (const auto& path : prefixes) {
    const auto found = patched.find(path);
    if (found == patched.end() || !std::dynamic_pointer_cast<RotateSwitchGLU>(found->second)) {
      throw ParoQuantError::rotationLayerPatchFailed(path);
    }
  }
}

void patchRotateQuantizedLinears(nn::Module& model, const Weights& weights, int bits,
                                 int groupSize) {
  // This suffix also matches the "gate_up_rot.theta" and "down_rot.theta" names of the switch
  // GLUs.
  const auto prefixes = prefixesEndingWith(weights, ".theta");
  if (prefixes.empty()) return;
  const auto leaves = leafModuleIndex(model);
  std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>> replacements;
  for (const auto& path : prefixes) {
    // A path that already leads to a PairwiseRotation belongs to a patched switch GLU; validating
    // it as a linear layer would throw a type mismatch.
    if (auto found = leaves.find(path);
        found != leaves.end() && std::dynamic_pointer_cast<PairwiseRotation>(found->second)) {
      continue;
    }
    const auto geometry = validateRotatedLinear(path, leaves, weights, bits, groupSize);
    replacements.emplace_back(path, std::make_shared<RotateQuantizedLinear>(
                                        geometry.inputDims, geometry.outputDims, geometry.hasBias,
                                        groupSize, bits, geometry.krot));
  }
  if (replacements.empty()) return;
  nn::replaceModules(model, replacements, nn::Verify::noUnusedKeys);
  // This has to follow the replacement, as traces compiled earlier were made with the layers that
  // have just been swapped out.
  VantrelCommon::invalidateCompiledTraces(model);
  const auto patched = leafModuleIndex(model);
  // Goes through the replacements rather than the prefixes, because the skipped rotations are not
  // RotateQuantizedLinear layers.
  for (const auto& [path, layer] : replacements) {
    const auto found = patched.find(path);
    if (found == patched.end() ||
        !std::dynamic_pointer_cast<RotateQuantizedLinear>(found->second)) {
      throw ParoQuantError::rotationLayerPatchFailed(path);
    }
  }
}

}  // namespace VantrelLLM
