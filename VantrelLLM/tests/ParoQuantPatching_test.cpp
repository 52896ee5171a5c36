// Rotation-layer patching: which layers become rotation layers, the checks of a layer against
// its tensors (in their order, with their texts), and what is left alone.

#include "VantrelLLM/paroquant/ParoQuantPatching.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/paroquant/ParoQuantError.h"
#include "VantrelLLM/paroquant/RotateQuantizedLinear.h"
#include "VantrelLLM/paroquant/RotateSwitchGLU.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/QuantizedLinear.h"

using namespace VantrelLLM;
using VantrelCommon::Weights;

namespace {

// Builds a small module tree by hand with a map of rotation tensors beside it, runs the patch
// functions, and looks at what sits in the tree afterwards. The structs register their children
// under checkpoint-style names, so a dotted path such as model.layers.0.mlp.down_proj leads to a
// module as well as to its tensors. Failure cases start from tensors made by the helpers, often
// with one part spoiled, and compare the error's kind and text. The last two tests call
// validateRotatedLinear on an index of modules, which allows layer sizes the tree does not have.
struct Attention : nn::Module {
  Attention(int dims, bool bias)
      : qProj(std::make_shared<nn::Linear>(dims, dims, bias)),
        oProj(std::make_shared<nn::QuantizedLinear>(dims, dims, false, 64, 4)) {
    registerModule("q_proj", qProj);
    registerModule("o_proj", oProj);
  }
  std::shared_ptr<nn::Linear> qProj;
  std::shared_ptr<nn::Linear> oProj;
};

// The children have different widths: down_proj maps hidden to dims, so with the default sizes its
// rotation covers 128 inputs and its weight has 256 outputs. The switch GLU is built with 4
// experts, the number a patched one is later expected to carry over.
struct Mlp : nn::Module {
  Mlp(int dims, int hidden)
      : switchMlp(std::make_shared<VantrelCommon::SwitchGLU>(dims, hidden, 4)),
        downProj(std::make_shared<nn::Linear>(hidden, dims, false)) {
    registerModule("switch_mlp", switchMlp);
    registerModule("down_proj", downProj);
  }
  std::shared_ptr<VantrelCommon::SwitchGLU> switchMlp;
  std::shared_ptr<nn::Linear> downProj;
};

struct Layer : nn::Module {
  Layer(int dims, int hidden, bool bias)
      : selfAttn(std::make_shared<Attention>(dims, bias)),
        mlp(std::make_shared<Mlp>(dims, hidden)) {
    registerModule("self_attn", selfAttn);
    registerModule("mlp", mlp);
  }
  std::shared_ptr<Attention> selfAttn;
  std::shared_ptr<Mlp> mlp;
};

struct Inner : nn::Module {
  // The embedding is a leaf module that is not a linear layer, which the type mismatch case needs.
  Inner(int dims, int hidden, bool bias) : embedTokens(std::make_shared<nn::Embedding>(16, dims)) {
    for (int i = 0; i < 2; ++i) layers.push_back(std::make_shared<Layer>(dims, hidden, bias));
    registerModule("embed_tokens", embedTokens);
    registerModules("layers", layers);
  }
  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Layer>> layers;
};

// model.embed_tokens, model.layers.{0,1}.self_attn.{q_proj,o_proj},
// model.layers.{0,1}.mlp.{switch_mlp,down_proj}; never evaluated.
struct TinyModel : nn::Module {
  // Both default sizes are multiples of the group size 64 used with this model, 256 = 4 * 64 and
  // 128 = 2 * 64, so either width can be rotated. A test that wants a refusal passes another
  // hidden size.
  explicit TinyModel(int dims = 256, int hidden = 128, bool bias = false)
      : model(std::make_shared<Inner>(dims, hidden, bias)) {
    registerModule("model", model);
  }
  std::shared_ptr<Inner> model;
};

// The tensors of a correct rotated linear layer at `path`.
void addRotatedLinear(Weights& weights, const std::string& path, int inputs, int outputs,
                      int krot = 2, int groupSize = 64, int bits = 4) {
  // Theta has half as many columns as pairs: 256 inputs give 128 and 256 for each of the krot
  // rows. A second call for the same path replaces the first set.
  weights.insert_or_assign(path + ".theta", mx::zeros({krot, inputs / 2}));
  weights.insert_or_assign(path + ".pairs", mx::zeros({krot, inputs}, mx::int16));
  weights.insert_or_assign(path + ".channel_scales", mx::ones({1, inputs}));
  // Weights are packed into 32-bit words, so 256 inputs at 4 bits take 256 * 4 / 32 = 32 columns.
  weights.insert_or_assign(path + ".weight", mx::zeros({outputs, inputs * bits / 32}, mx::uint32));
  // Scales and biases have one column for each group: 256 inputs in groups of 64 give 4. The
  // division truncates, so inputs that the group size does not divide still produce a shape here.
  weights.insert_or_assign(path + ".scales", mx::zeros({outputs, inputs / groupSize}));
  weights.insert_or_assign(path + ".biases", mx::zeros({outputs, inputs / groupSize}));
}

void addSwitchRotations(Weights& weights, const std::string& path, int dims, int hidden,
                        int krot = 2) {
  // The first rotation is dims channels wide and the second hidden channels wide. No weight,
  // scales or biases are added under these paths, so they do not form complete rotated linear
  // layers.
  for (const auto& [rotation, channels] :
       std::vector<std::pair<std::string, int>>{{".gate_up_rot.", dims}, {".down_rot.", hidden}}) {
    weights.insert_or_assign(path + rotation + "theta", mx::zeros({krot, channels / 2}));
    weights.insert_or_assign(path + rotation + "pairs", mx::zeros({krot, channels}, mx::int16));
    weights.insert_or_assign(path + rotation + "channel_scales", mx::ones({1, channels}));
  }
}

// The message of the ParoQuantError that `patch` throws, checking its kind.
std::string failure(const std::function<void()>& patch, ParoQuantError::Kind kind) {
  try {
    patch();
  } catch (const ParoQuantError& error) {
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(error.kind(), kind) << error.what();
    return error.what();
  }
  ADD_FAILURE() << "nothing was thrown";
  return "";
}

TEST(ParoQuantPatchingTest, ACheckpointWithoutRotationsChangesNothing) {
  TinyModel model;
  // The index maps paths to shared pointers, so the comparison at the end is by identity: a layer
  // swapped for an equal copy would show up.
  const auto before = leafModuleIndex(model);
  Weights weights = {{"model.layers.0.self_attn.q_proj.weight", mx::zeros({256, 256})}};
  patchRotateSwitchGLUs(model, weights, 64);
  patchRotateQuantizedLinears(model, weights, 4, 64);
  EXPECT_EQ(leafModuleIndex(model), before);
}

TEST(ParoQuantPatchingTest, RotatedLinearsAndSwitchGLUsAreReplacedWhereTheTensorsSayso) {
  TinyModel model;
  Weights weights;
  // The krot values 3 and 4 differ from the helpers' default of 2, so the shapes read back below
  // show which tensors a layer received.
  addRotatedLinear(weights, "model.layers.1.self_attn.q_proj", 256, 256, 3);
  addRotatedLinear(weights, "model.layers.0.mlp.down_proj", 128, 256);
  addSwitchRotations(weights, "model.layers.1.mlp.switch_mlp", 256, 128, 4);
  const auto untouched = model.model->layers[0]->selfAttn->qProj;
  patchRotateSwitchGLUs(model, weights, 64);
  // Runs second, with the .gate_up_rot and .down_rot tensors still in the map. They come without
  // weight, scales and biases, so taking them for linear layers would end in a missing tensor
  // error.
  patchRotateQuantizedLinears(model, weights, 4, 64);

  // The layers are read through the structs' own fields, so a replacement has to reach the field
  // and not just the registered name.
  auto& layers = model.model->layers;
  auto q = std::dynamic_pointer_cast<RotateQuantizedLinear>(layers[1]->selfAttn->qProj);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->theta.shape(), (mx::Shape{3, 128}));
  EXPECT_EQ(q->weight.shape(), (mx::Shape{256, 32}));
  EXPECT_FALSE(q->bias);
  EXPECT_TRUE(std::dynamic_pointer_cast<RotateQuantizedLinear>(layers[0]->mlp->downProj));
  auto glu = std::dynamic_pointer_cast<RotateSwitchGLU>(layers[1]->mlp->switchMlp);
  ASSERT_TRUE(glu);
  // The widths differ, 256 / 2 = 128 columns for dims and 128 / 2 = 64 for hidden, so swapped
  // rotations would fail here.
  EXPECT_EQ(glu->gateUpRot->theta.shape(), (mx::Shape{4, 128}));
  EXPECT_EQ(glu->downRot->theta.shape(), (mx::Shape{4, 64}));
  EXPECT_EQ(glu->numExperts, 4);
  // The rotations inside the patched switch GLU are skipped by the linear step, and the layers
  // without tensors stay as they were.
  EXPECT_EQ(layers[0]->selfAttn->qProj, untouched);
  EXPECT_FALSE(std::dynamic_pointer_cast<RotateSwitchGLU>(layers[0]->mlp->switchMlp));
  EXPECT_FALSE(std::dynamic_pointer_cast<RotateQuantizedLinear>(layers[1]->mlp->downProj));
}

TEST(ParoQuantPatchingTest, SwitchGLUFailuresNameThePathOrTensor) {
  const std::string path = "model.layers.0.mlp.switch_mlp";
  struct Case {
    std::function<void(Weights&)> edit;
    ParoQuantError::Kind kind;
    std::string message;
  };
  // The first two cases spoil the tensors of a layer that exists. The last two leave those correct
  // and add a set at a path without a usable module, so a good layer stands beside a bad one when
  // nothing may be installed.
  const std::vector<Case> cases = {
      {[&](Weights& w) { w.erase(path + ".down_rot.pairs"); }, ParoQuantError::Kind::missingTensor,
       "Missing required ParoQuant tensor: model.layers.0.mlp.switch_mlp.down_rot.pairs"},
      {[&](Weights& w) {
         w.insert_or_assign(path + ".gate_up_rot.theta", mx::zeros({0, 128}));
       },
       ParoQuantError::Kind::unsupportedRotationGeometry,
       "Unsupported ParoQuant rotation geometry at model.layers.0.mlp.switch_mlp.gate_up_rot: "
       "krot must be >= 1 (got 0)"},
      {[](Weights& w) { addSwitchRotations(w, "model.layers.5.mlp.switch_mlp", 256, 128); },
       ParoQuantError::Kind::rotationLayerNotFound,
       "Unable to find ParoQuant rotation layer in model: model.layers.5.mlp.switch_mlp"},
      {[](Weights& w) { addSwitchRotations(w, "model.layers.0.mlp", 256, 128); },
       ParoQuantError::Kind::rotationLayerTypeMismatch,
       "ParoQuant rotation layer model.layers.0.mlp is not a Linear-compatible module: Mlp"},
  };
  for (const auto& [edit, kind, message] : cases) {
    TinyModel model;
    Weights weights;
    addSwitchRotations(weights, path, 256, 128);
    edit(weights);
    const auto text = failure([&] { patchRotateSwitchGLUs(model, weights, 64); }, kind);
    // Mlp is declared in an unnamed namespace and the printed type name may carry that qualifier,
    // so only the start and the end of the text are compared.
    if (kind == ParoQuantError::Kind::rotationLayerTypeMismatch) {
      EXPECT_TRUE(
          text.starts_with("ParoQuant rotation layer model.layers.0.mlp is not a "
                           "Linear-compatible module: "))
          << text;
      EXPECT_TRUE(text.ends_with("Mlp")) << text;
    } else {
      EXPECT_EQ(text, message);
    }
    // Nothing was installed before the failure.
    EXPECT_FALSE(
        std::dynamic_pointer_cast<RotateSwitchGLU>(model.model->layers[0]->mlp->switchMlp));
  }
  // A hidden size the down rotation's groups do not divide.
  TinyModel narrow(256, 96);
  Weights weights;
  addSwitchRotations(weights, path, 256, 96);
  // The gate side passes because 256 is 4 * 64; 96 leaves 32 channels over after one group, so the
  // error names down_rot.
  EXPECT_EQ(failure([&] { patchRotateSwitchGLUs(narrow, weights, 64); },
                    ParoQuantError::Kind::unsupportedRotationGeometry),
            "Unsupported ParoQuant rotation geometry at model.layers.0.mlp.switch_mlp.down_rot: "
            "dims must be a positive multiple of groupSize (got dims 96, groupSize 64)");
}

TEST(ParoQuantPatchingTest, RotatedLinearChecksComeInOrderWithTheirTexts) {
  const std::string q = "model.layers.0.self_attn.q_proj";
  struct Case {
    std::function<void(Weights&)> edit;
    ParoQuantError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](Weights& w) { w.erase(q + ".pairs"); }, ParoQuantError::Kind::missingTensor,
       "Missing required ParoQuant tensor: " + q + ".pairs"},
      {[&](Weights& w) {
         // Two faults at once pin the order: the absent biases are reported before the krot of 0.
         w.erase(q + ".biases");
         w.insert_or_assign(q + ".theta", mx::zeros({0, 128}));
       },
       ParoQuantError::Kind::missingTensor, "Missing required ParoQuant tensor: " + q + ".biases"},
      {[&](Weights& w) {
         w.insert_or_assign(q + ".theta", mx::zeros({0, 128}));
       },
       ParoQuantError::Kind::unsupportedRotationGeometry,
       "Unsupported ParoQuant rotation geometry at " + q + ": krot must be >= 1 (got 0)"},
      {[&](Weights& w) {
         w.insert_or_assign(q + ".pairs", mx::zeros({2, 128}, mx::int16));
       },
       ParoQuantError::Kind::invalidTensorShape,
       "Invalid ParoQuant tensor shape for " + q + ".pairs: expected [2, 256], got [2, 128]"},
      {[&](Weights& w) {
         // Both shapes are wrong and the error is for channel_scales, so that one is checked
         // before weight. A flat [256] has the right number of values but is refused for lacking
         // the leading 1.
         w.insert_or_assign(q + ".channel_scales", mx::ones({256}));
         w.insert_or_assign(q + ".weight", mx::zeros({256, 64}, mx::uint32));
       },
       ParoQuantError::Kind::invalidTensorShape,
       "Invalid ParoQuant tensor shape for " + q + ".channel_scales: expected [1, 256], got [256]"},
      {[&](Weights& w) {
         // 64 columns would fit 8-bit packing, 256 * 8 / 32, but the patch is called with 4 bits.
         w.insert_or_assign(q + ".weight", mx::zeros({256, 64}, mx::uint32));
       },
       ParoQuantError::Kind::invalidTensorShape,
       "Invalid ParoQuant tensor shape for " + q + ".weight: expected [256, 32], got [256, 64]"},
      {[&](Weights& w) { addRotatedLinear(w, "model.embed_tokens", 256, 16); },
       ParoQuantError::Kind::rotationLayerTypeMismatch,
       "ParoQuant rotation layer model.embed_tokens is not a Linear-compatible module: "
       "nn::Embedding"},
      {[](Weights& w) { addRotatedLinear(w, "model.layers.0.self_attn.k_proj", 256, 256); },
       ParoQuantError::Kind::rotationLayerNotFound,
       "Unable to find ParoQuant rotation layer in model: model.layers.0.self_attn.k_proj"},
  };
  for (const auto& [edit, kind, message] : cases) {
    TinyModel model;
    Weights weights;
    addRotatedLinear(weights, q, 256, 256);
    edit(weights);
    EXPECT_EQ(failure([&] { patchRotateQuantizedLinears(model, weights, 4, 64); }, kind), message);
    EXPECT_FALSE(
        std::dynamic_pointer_cast<RotateQuantizedLinear>(model.model->layers[0]->selfAttn->qProj));
  }
}

TEST(ParoQuantPatchingTest, ScalesInTheAutoAWQOrientationAreRefused) {
  const std::string path = "model.layers.0.mlp.down_proj";
  TinyModel model;
  nn::Module& root = model;
  const auto modules = [&] {
    auto index = leafModuleIndex(root);
    // The large layer is placed in the index alone; the tree keeps its own down_proj of 128
    // inputs.
    index[path] = std::make_shared<nn::Linear>(12288, 2048, false);
    return index;
  }();
  Weights weights;
  addRotatedLinear(weights, path, 12288, 2048, 8, 128);
  // 12288 inputs in groups of 128 make 96 groups, so the required shape is [2048, 96]. The
  // transposed array holds the same number of values, and only the order of the axes tells them
  // apart.
  weights.insert_or_assign(path + ".scales", mx::zeros({96, 2048}));
  EXPECT_EQ(failure([&] { validateRotatedLinear(path, modules, weights, 4, 128); },
                    ParoQuantError::Kind::invalidTensorShape),
            "Invalid ParoQuant tensor shape for model.layers.0.mlp.down_proj.scales: expected "
            "[2048, 96], got [96, 2048]");
}

TEST(ParoQuantPatchingTest, TheRequiredShapesFollowBitsAndGroupSize) {
  const std::string path = "layer";
  std::map<std::string, std::shared_ptr<nn::Module>> modules = {
      {path, std::make_shared<nn::Linear>(2048, 512, false)}};
  Weights weights;
  addRotatedLinear(weights, path, 2048, 512, 8, 128);
  EXPECT_EQ(weights.at("layer.weight").shape(), (mx::Shape{512, 256}));
  EXPECT_EQ(weights.at("layer.scales").shape(), (mx::Shape{512, 16}));
  const auto geometry = validateRotatedLinear(path, modules, weights, 4, 128);
  EXPECT_EQ(geometry.inputDims, 2048);
  EXPECT_EQ(geometry.outputDims, 512);
  EXPECT_EQ(geometry.krot, 8);
  EXPECT_FALSE(geometry.hasBias);

  // A layer already quantized passes the kind check with its unquantized sizes.
  modules[path] = std::make_shared<nn::QuantizedLinear>(2048, 512, false, 128, 4);
  // The packed weight of such a layer has 2048 * 4 / 32 = 256 columns, so a size taken straight
  // from the column count would be 256 and not 2048.
  EXPECT_EQ(validateRotatedLinear(path, modules, weights, 4, 128).inputDims, 2048);

  // With a bias the layer needs its tensor; without one a stray tensor is ignored.
  weights.insert_or_assign("layer.bias", mx::zeros({512}));
  // The layer in the index is still the quantized one without a bias, so hasBias follows the
  // module and not the presence of the tensor.
  EXPECT_FALSE(validateRotatedLinear(path, modules, weights, 4, 128).hasBias);
  modules[path] = std::make_shared<nn::Linear>(2048, 512, true);
  EXPECT_TRUE(validateRotatedLinear(path, modules, weights, 4, 128).hasBias);
  weights.erase("layer.bias");
  EXPECT_EQ(failure([&] { validateRotatedLinear(path, modules, weights, 4, 128); },
                    ParoQuantError::Kind::missingTensor),
            "Missing required ParoQuant tensor: layer.bias");

  // An input size the groups do not divide.
  modules[path] = std::make_shared<nn::Linear>(96, 512, false);
  // Replaces the six tensors of the first set. 96 / 64 truncates to 1, so the scales get a
  // plausible shape of [512, 1] and the refusal has to come from the divisibility check.
  addRotatedLinear(weights, path, 96, 512, 2, 64);
  EXPECT_EQ(failure([&] { validateRotatedLinear(path, modules, weights, 4, 64); },
                    ParoQuantError::Kind::unsupportedRotationGeometry),
            "Unsupported ParoQuant rotation geometry at layer: dims must be a positive multiple "
            "of groupSize (got dims 96, groupSize 64)");
}

}  // namespace
