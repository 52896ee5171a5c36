/*
 * Checks how a module tree exposes its arrays and sub-layers under dotted paths, and how updates,
 * freezing, layer replacement and quantization act through those paths. Small fixture models
 * register their members in constructors; tests then read those members directly to see that a
 * change reached the model and not just a copied tree. Failure cases pin the error kind and often
 * the exact message, so rewording an error or changing registration order breaks them. Memory is
 * measured too, since building or quantizing large layers must stay lazy.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "nn/Layers.h"

namespace {

namespace mx = mlx::core;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps the order that flattened() yields, so the ElementsAre checks built on it fix the order of
// the names too.
std::vector<std::string> keysOf(const nn::ModuleParameters& p) {
  std::vector<std::string> out;
  for (auto& [k, _] : p.flattened()) out.push_back(k);
  return out;
}

// Holds no array of its own, just two sub-layers, which the non-recursive freeze test depends on.
class Block : public nn::Module {
 public:
  Block() {
    proj = std::make_shared<nn::Linear>(4, 4);
    norm = std::make_shared<nn::RMSNorm>(4);
    registerModule("proj", proj);
    registerModule("norm", norm);
  }
  std::shared_ptr<nn::Linear> proj;
  std::shared_ptr<nn::RMSNorm> norm;
};

// Has eight arrays and eight modules, figures that later tests count on. The arrays are the
// embedding weight, three in each of two blocks, and scale; the modules are the root, the
// embedding, two blocks and their four layers.
class Tiny : public nn::Module {
 public:
  Tiny() {
    embed = std::make_shared<nn::Embedding>(10, 4);
    registerModule("embed_tokens", embed);
    for (int i = 0; i < 2; ++i) layers.push_back(std::make_shared<Block>());
    registerModules("layers", layers);
    registerParameter("scale", scale);
  }
  std::shared_ptr<nn::Embedding> embed;
  std::vector<std::shared_ptr<Block>> layers;
  mx::array scale = mx::ones({4});
};

// A layer that accepts a checkpoint without its "sink" parameter.
class Sinkless : public nn::Linear {
 public:
  Sinkless() : nn::Linear(2, 2, false) { registerParameter("sink", sink); }
  void updateMissing(const std::string& parameter, nn::Verify verify, const nn::KeyPath& path,
                     const nn::KeyPath& modulePath) override {
    // Returning without throwing is what accepts the absence; other names go on to the base class,
    // which still refuses a missing weight.
    if (parameter == "sink") return;
    nn::Linear::updateMissing(parameter, verify, path, modulePath);
  }
  mx::array sink = mx::ones({2});
};

// Maps the model's own tree with shapes and dtypes kept, so the result passes Verify::all until a
// test alters it. The model does not change until update() is called with the tree.
nn::ModuleParameters fullUpdate(Tiny& m, float value) {
  return m.parameters().mapValues<mx::array>(
      [&](const mx::array& a) { return mx::full(a.shape(), value, a.dtype()); });
}

TEST(ModuleTest, ParameterTreeUsesDottedCheckpointNames) {
  auto m = std::make_shared<Tiny>();
  EXPECT_THAT(keysOf(m->parameters()),
              ElementsAre("embed_tokens.weight", "layers.0.proj.weight", "layers.0.proj.bias",
                          "layers.0.norm.weight", "layers.1.proj.weight", "layers.1.proj.bias",
                          "layers.1.norm.weight", "scale"));
  auto flat = m->parameters().flattened();
  auto rebuilt = nn::ModuleParameters::unflattened(flat);
  // An unordered map loses the key order, so this load needs unflattened() to rebuild the lists
  // from keys in arbitrary sequence.
  std::unordered_map<std::string, mx::array> checkpoint(flat.begin(), flat.end());
  m->update(nn::ModuleParameters::unflattened(checkpoint), nn::Verify::all);
  EXPECT_EQ(keysOf(rebuilt), keysOf(m->parameters()));
  ASSERT_TRUE(rebuilt.find("layers")->isList());
  EXPECT_EQ(rebuilt.find("layers")->list().size(), 2u);
}

TEST(ModuleTest, UpdateRoundTripReplacesEveryArray) {
  auto m = std::make_shared<Tiny>();
  m->update(fullUpdate(*m, 3.0f), nn::Verify::all);
  // The comparison evaluates each lazy array, which the raw data read after the loop needs.
  for (auto& [k, a] : m->parameters().flattened()) {
    EXPECT_TRUE(mx::array_equal(a, mx::full(a.shape(), 3.0f)).item<bool>()) << k;
  }
  // The members themselves were replaced.
  EXPECT_EQ(m->layers[1]->proj->weight.data<float>()[0], 3.0f);
}

TEST(ModuleTest, VerifiedUpdateFailures) {
  auto m = std::make_shared<Tiny>();
  {
    auto p = fullUpdate(*m, 1.0f);
    // Plants one stray key deep in the tree: the message must give its full dotted path but name
    // the class of the innermost module.
    p["layers"].list()[1].dictionary()["proj"].dictionary().set("extra", mx::zeros({1}));
    try {
      m->update(p, nn::Verify::noUnusedKeys);
      FAIL() << "no error";
    } catch (const nn::UpdateError& e) {
      EXPECT_EQ(e.kind, nn::UpdateError::Kind::unhandledKeys);
      EXPECT_STREQ(e.what(), "Unhandled keys [layers.1.proj.extra] in nn::Linear");
    }
    // The tree refused above passes once unused keys are not checked.
    EXPECT_NO_THROW(m->update(p, nn::Verify::none));
  }
  {
    auto flat = fullUpdate(*m, 1.0f).flattened();
    flat.erase(flat.begin() + 2);  // layers.0.proj.bias
    try {
      m->update(nn::ModuleParameters::unflattened(flat), nn::Verify::allModelKeysSet);
      FAIL() << "no error";
    } catch (const nn::UpdateError& e) {
      EXPECT_EQ(e.kind, nn::UpdateError::Kind::keyNotFound);
      EXPECT_STREQ(e.what(), "Key layers.0.proj.bias not found in nn::Linear");
    }
  }
  {
    auto p = fullUpdate(*m, 1.0f);
    p.set("scale", mx::zeros({5}));
    try {
      m->update(p, nn::Verify::shapeMismatch);
      FAIL() << "no error";
    } catch (const nn::UpdateError& e) {
      EXPECT_EQ(e.kind, nn::UpdateError::Kind::mismatchedSize);
      EXPECT_STREQ(e.what(), "Mismatched parameter scale shape. Actual [5], expected [4]");
    }
  }
  // The same bytes under another type: integers for a floating parameter, or another element
  // type for packed words; a floating parameter takes any floating type.
  {
    // At 4 bits, 64 inputs take 256 bits, or 8 uint32 words per row, and 64 / 32 gives 2 groups.
    // The cases below keep those shapes, {2, 8} and {2, 2}, so only the type can be refused.
    auto quantized = nn::QuantizedLinear::from(nn::Linear(64, 2, false), 32, 4);
    struct Case {
      nn::Module& module;
      std::string key;
      mx::array value;
      const char* message;
    };
    const Case cases[] = {
        {*m, "scale", mx::zeros({4}, mx::int32),
         "Mismatched parameter scale type. Actual int32, expected float32"},
        {*quantized, "weight", mx::zeros({2, 8}, mx::int32),
         "Mismatched parameter weight type. Actual int32, expected uint32"},
        {*quantized, "scales", mx::zeros({2, 2}, mx::uint32),
         "Mismatched parameter scales type. Actual uint32, expected float32"},
    };
    for (const auto& c : cases) {
      nn::ModuleParameters p;
      p.set(c.key, c.value);
      try {
        c.module.update(p, nn::Verify::shapeMismatch);
        // FAIL would return from the test here and skip the remaining cases.
        ADD_FAILURE() << c.message << ": no error";
      } catch (const nn::UpdateError& e) {
        EXPECT_EQ(e.kind, nn::UpdateError::Kind::mismatchedType);
        EXPECT_EQ(e.path, c.key);
        EXPECT_STREQ(e.what(), c.message);
      }
    }
    // Each accepted update replaces scale, so the second pass puts bfloat16 over a float16
    // parameter and the third float32 over bfloat16.
    for (const auto dtype : {mx::float16, mx::bfloat16, mx::float32}) {
      nn::ModuleParameters p;
      p.set("scale", mx::zeros({4}, dtype));
      EXPECT_NO_THROW(m->update(p, nn::Verify::shapeMismatch)) << dtype;
    }
  }
  // Containers of the wrong kind: an array for a list of modules, a dictionary for an absent
  // optional array.
  {
    nn::ModuleParameters p;
    p.set("layers", mx::zeros({1}));
    EXPECT_THROW(m->update(p), nn::UpdateError);
    auto linear = std::make_shared<nn::Linear>(2, 2, false);
    nn::ModuleParameters bias;
    bias.set("bias", nn::ModuleParameters());
    EXPECT_THROW(linear->update(bias), nn::UpdateError);
    // The layer was built without a bias, so there is no old shape to compare with; the key must
    // still count as known and fill the optional.
    bias.set("bias", mx::zeros({2}));
    linear->update(bias, nn::Verify::noUnusedKeys | nn::Verify::shapeMismatch);
    EXPECT_TRUE(linear->bias.has_value());
  }
}

TEST(ModuleTest, MissingParameterHookMayAcceptAbsence) {
  auto layer = std::make_shared<Sinkless>();
  nn::ModuleParameters p;
  p.set("weight", mx::zeros({2, 2}));
  EXPECT_NO_THROW(layer->update(p, nn::Verify::all));
  nn::ModuleParameters none;
  EXPECT_THROW(layer->update(none, nn::Verify::all), nn::UpdateError);
}

TEST(ModuleTest, FreezeAndUnfreeze) {
  auto m = std::make_shared<Tiny>();
  m->freeze();
  EXPECT_TRUE(m->trainableParameters().flattened().empty());
  // Everything is frozen at this point, so the trainable set is just what this call releases: the
  // two proj biases, as the norms and the embedding have none.
  m->unfreeze(true, std::vector<std::string>{"bias"});
  EXPECT_THAT(keysOf(m->trainableParameters()),
              ElementsAre("layers.0.proj.bias", "layers.1.proj.bias"));
  m->unfreeze();
  m->layers[0]->freeze(false);  // only the block's own arrays: it has none
  EXPECT_EQ(m->trainableParameters().flattened().size(), 8u);
  // Takes one array out of the eight: 8 - 1 = 7.
  m->layers[0]->proj->freeze(false, std::vector<std::string>{"weight"});
  EXPECT_EQ(m->trainableParameters().flattened().size(), 7u);
  try {
    m->layers[0]->proj->freeze(false, std::vector<std::string>{"nope"}, true);
    FAIL() << "no error";
  } catch (const nn::FreezeError& e) {
    EXPECT_STREQ(e.what(), "Key nope is not a parameter of nn::Linear");
  }
}

TEST(ModuleTest, ListingsAndTrainingFlag) {
  auto m = std::make_shared<Tiny>();
  std::vector<std::string> named;
  for (auto& [path, _] : m->namedModules()) named.push_back(path);
  EXPECT_THAT(named, ElementsAre("", "embed_tokens", "layers.0", "layers.0.proj", "layers.0.norm",
                                 "layers.1", "layers.1.proj", "layers.1.norm"));
  std::vector<std::string> leaves;
  // Modules with children drop out, here the root and both blocks, which leaves 5 of the 8.
  for (auto& [path, _] : m->leafModules().flattened()) leaves.push_back(path);
  EXPECT_THAT(leaves, ElementsAre("embed_tokens", "layers.0.proj", "layers.0.norm", "layers.1.proj",
                                  "layers.1.norm"));
  EXPECT_THAT(keysOf(m->localParameters()), ElementsAre("scale"));
  int visited = 0;
  m->visit([&](const std::string&, nn::Module&) { ++visited; });
  EXPECT_EQ(visited, 8);
  // Set on the root, the flag must reach a norm two levels down.
  m->train(false);
  EXPECT_FALSE(m->layers[1]->norm->training());
  m->train(true);
  EXPECT_TRUE(m->layers[1]->norm->training());
}

TEST(ModuleTest, ModuleReplacementByKeyAndPath) {
  auto m = std::make_shared<Tiny>();
  auto replacement = std::make_shared<nn::Linear>(4, 4, false);
  nn::ModuleChildren tree;
  nn::ModuleChildren block;
  block.set("proj", replacement);
  // Slot 0 stays an empty item, which leaves block 0 as it is; the position in the list is what
  // addresses block 1.
  nn::ModuleChildren::Item::List list(2);
  list[1] = nn::ModuleChildren::Item(block);
  tree.set("layers", list);
  m->update(tree, nn::Verify::noUnusedKeys);
  EXPECT_EQ(m->layers[1]->proj, replacement);
  EXPECT_NE(m->layers[0]->proj, replacement);

  try {
    m->layers[0]->updateModule("proj", nn::ModuleChildren::Item(std::make_shared<nn::RMSNorm>(4)));
    FAIL() << "no error";
  } catch (const nn::UpdateError& e) {
    EXPECT_EQ(e.kind, nn::UpdateError::Kind::unableToSet);
    EXPECT_THAT(e.what(), HasSubstr("nn::RMSNorm does not fit the slot"));
  }
  nn::ModuleChildren unused;
  unused.set("nothing", replacement);
  EXPECT_THROW(m->update(unused, nn::Verify::noUnusedKeys), nn::UpdateError);
}

TEST(ModuleTest, QuantizeByPredicateLeavesQuantizedLayersAlone) {
  auto m = std::make_shared<Tiny>();
  // Swaps Tiny's 4-wide layers for 64-wide ones, since the group size must divide the width: 64 /
  // 32 = 2 groups. Assigning the member is enough, because quantize() reads and replaces the layer
  // through it.
  for (auto& block : m->layers) block->proj = std::make_shared<nn::Linear>(64, 64);
  nn::quantize(*m, 32, 4, nn::QuantizationMode::Affine,
               [](const std::string& path, nn::Module&) { return path == "layers.0.proj"; });
  auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(m->layers[0]->proj);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->groupSize(), 32);
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(m->layers[1]->proj));
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::Embedding>(m->embed));
  // Quantized weights are frozen.
  for (auto& [k, _] : m->trainableParameters().flattened()) {
    // With position 0, rfind can match only at the start of the string, so this is a prefix test.
    EXPECT_NE(k.rfind("layers.0.proj", 0), 0u) << k;
  }
  // A second pass over everything keeps the quantized layer and quantizes the others.
  nn::quantize(*m, 64, 8);
  // Pointer identity shows the layer was skipped rather than rebuilt: it keeps groups of 32
  // although this pass asked for 64.
  EXPECT_EQ(m->layers[0]->proj, q);
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(m->layers[1]->proj));
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(m->embed) == nullptr)
      << "an embedding of width 4 cannot take group size 64";
}

// Groups of 16 (6 or 8 bits) are held by linear layers only, whose products the kernels serve;
// any other layer asked for them, and other widths, are refused before anything is replaced.
TEST(ModuleTest, GroupsOf16QuantizeLinearLayersOnly) {
  auto m = std::make_shared<Tiny>();
  // Width 64 divides evenly into groups of 16, so the refusal below comes from the layer being an
  // embedding and not from its width.
  m->embed = std::make_shared<nn::Embedding>(10, 64);
  for (auto& block : m->layers) block->proj = std::make_shared<nn::Linear>(64, 64);
  auto linearOnly = [](const std::string&, nn::Module& layer) {
    return dynamic_cast<nn::Linear*>(&layer) != nullptr;
  };
  auto everything = [](const std::string&, nn::Module&) { return true; };
  EXPECT_THROW(nn::quantize(*m, 16, 6, nn::QuantizationMode::Affine, everything),
               std::invalid_argument);
  EXPECT_THROW(nn::quantize(*m, 16, 4, nn::QuantizationMode::Affine, linearOnly),
               std::invalid_argument);
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::Embedding>(m->embed));
  EXPECT_FALSE(std::dynamic_pointer_cast<nn::QuantizedLinear>(m->layers[0]->proj));
  nn::quantize(*m, 16, 6, nn::QuantizationMode::Affine, linearOnly);
  auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(m->layers[0]->proj);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->groupSize(), 16);
  // There is one row per output and 64 / 16 = 4 groups per row.
  EXPECT_EQ(q->scales.shape(), (mx::Shape{64, 4}));
  EXPECT_FALSE(q->biases) << "signed codes";
}

TEST(ModuleTest, QuantizingTheLeadingLayersOfAListKeepsTheRest) {
  struct Stack : nn::Module {
    Stack() {
      for (int i = 0; i < 3; ++i) layers.push_back(std::make_shared<nn::Linear>(64, 64, false));
      registerModules("layers", layers);
    }
    std::vector<std::shared_ptr<nn::Linear>> layers;
  };
  auto m = std::make_shared<Stack>();
  auto kept = m->layers[2];
  nn::quantize(*m, 32, 4, nn::QuantizationMode::Affine,
               [](const std::string& path, nn::Module&) { return path != "layers.2"; });
  // Only entries 0 and 1 are replaced, and the list must not be cut to those two. Asserted because
  // layers[2] is read below.
  ASSERT_EQ(m->layers.size(), 3u);
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(m->layers[0]));
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(m->layers[1]));
  EXPECT_EQ(m->layers[2], kept);
}

TEST(ModuleTest, NumParametersCountsQuantizedLayersUnquantized) {
  // Packed at 4 bits a row is 4096 * 4 / 32 = 512 words, yet the count is of logical weights: 4096
  // * 4096 = 16777216.
  auto q = std::make_shared<nn::QuantizedLinear>(4096, 4096, false, 64, 4);
  EXPECT_EQ(q->numParameters(), 16777216);
  // The 10 x 4 embedding gives 40; each block adds 16 weights, 4 biases and 4 norm weights, for 88
  // in total.
  auto m = std::make_shared<Tiny>();
  // Leaves only: the root's own "scale" is not counted.
  EXPECT_EQ(m->numParameters(), 40 + 2 * (16 + 4 + 4));
}

TEST(ModuleTest, ConstructingLargeLayersAllocatesNothing) {
  // Finishes outstanding work so that the baseline is steady.
  mx::synchronize();
  const auto before = mx::get_active_memory();
  {
    // Computed as float32, this weight alone would take 8192 * 8192 * 4 bytes, or 256 MiB, against
    // the limit of 1 MiB below.
    auto linear = std::make_shared<nn::Linear>(8192, 8192);
    auto quantized = std::make_shared<nn::QuantizedLinear>(8192, 8192, true, 64, 4);
    auto embedding = std::make_shared<nn::Embedding>(65536, 4096);
    auto qembedding = std::make_shared<nn::QuantizedEmbedding>(65536, 4096, 64, 4);
    EXPECT_LT(mx::get_active_memory() - before, std::size_t{1} << 20);
    EXPECT_EQ(linear->weight.shape(), (mx::Shape{8192, 8192}));
    // A row of 8192 codes at 4 bits packs into 8192 * 4 / 32 = 1024 words.
    EXPECT_EQ(quantized->weight.shape(), (mx::Shape{8192, 1024}));
    // Quantizing a float model for loading builds the quantized layers without computing the
    // float weights either.
    auto model = std::make_shared<Tiny>();
    model->layers[0]->proj = linear;
    nn::quantize(*model, 64, 4);
    ASSERT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(model->layers[0]->proj));
    EXPECT_LT(mx::get_active_memory() - before, std::size_t{1} << 20);
  }
  // 100 is not a multiple of the group size 64. The grouped width is the first argument here and
  // the second for the embedding.
  EXPECT_THROW(nn::QuantizedLinear(100, 8, false, 64, 4), std::invalid_argument);
  EXPECT_THROW(nn::QuantizedEmbedding(8, 100, 64, 4), std::invalid_argument);
}

}  // namespace
