// The real SmolLM2-135M-Instruct folder that setup converts from its GGUF: its configuration,
// tokenizer and weights load through the loading code (no architecture yet: the weights go into
// a Llama-shaped module tree of the folder's tensor names).

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <fstream>

#include "TestPaths.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "json/Parse.h"
#include "nn/Normalization.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"
#include "support/TinyModelFolder.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelCommon;
namespace fs = std::filesystem;

namespace {

const fs::path kFolder = kModelFixtureDir;

class RealModelFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only config.json is looked for. A folder that has it but lacks the tokenizer or the weights
    // is not skipped, and its tests fail. A skip in SetUp() also keeps the test body from running.
    if (!fs::exists(kFolder / "config.json")) {
      GTEST_SKIP() << "the converted model folder " << kFolder << " is missing (run scripts/setup)";
    }
  }
};

std::string readText(const fs::path& file) {
  return json::readFile(file, 1 << 26);
}

TEST_F(RealModelFolderTest, ConfigurationIsLlamaWithAnEightBitEmbedding) {
  auto configuration = BaseConfiguration::fromJSON(readText(kFolder / "config.json"));
  EXPECT_EQ(configuration.modelType, "llama");
  // The arguments are the group size and then the bits, so the default is groups of 32 values at 4
  // bits. The embedding is the exception, at 8 bits.
  EXPECT_EQ(configuration.quantization(), BaseConfiguration::Quantization(32, 4));
  auto perLayer = configuration.perLayerQuantization();
  // This has to be an ASSERT, since the lines after it dereference the optional.
  ASSERT_TRUE(perLayer);
  EXPECT_EQ(perLayer->quantizationFor("model.embed_tokens"),
            BaseConfiguration::Quantization(32, 8));
  EXPECT_EQ(perLayer->quantizationFor("model.layers.0.self_attn.q_proj"),
            BaseConfiguration::Quantization(32, 4));
  EXPECT_EQ(configuration.effectiveEOSTokenIds(), (std::set<std::int64_t>{2}));
}

TEST_F(RealModelFolderTest, TokenizerEncodesTheCorpusAsTheReferenceDoes) {
  auto tokenizer = test_support::LibraryTokenizerLoader().load(kFolder);
  const fs::path check = fs::path(kSourceDir) / "tools/gguf-convert/tokenizer-check";
  auto corpus = json::parse(readText(check / "corpus.json"));
  auto golden = json::parse(readText(check / "golden.json"))["ids"];
  // The two lists are parallel, entry i of one belonging to entry i of the other, so a difference
  // in length has to stop the test before the loop indexes both.
  ASSERT_EQ(corpus.size(), golden.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto text = corpus[i].get<std::string>();
    EXPECT_EQ(tokenizer->encode(text, false), golden[i].get<std::vector<std::int64_t>>())
        << "corpus entry " << i << ": " << text;
  }
  EXPECT_EQ(tokenizer->eosToken(), "<|im_end|>");
  // The cast selects the members declared in Tokenizer, as code that holds only the interface
  // would use them.
  EXPECT_EQ(static_cast<const Tokenizer&>(*tokenizer).eosTokenId(), 2);
  EXPECT_EQ(tokenizer->bosToken(), "<|im_start|>");
  // No BOS token is added.
  EXPECT_EQ(static_cast<const Tokenizer&>(*tokenizer).encode("Hi"), tokenizer->encode("Hi", false));

  auto prompt = static_cast<const Tokenizer&>(*tokenizer)
                    .applyChatTemplate({MessageDictionary{
                        {"role", "user"}, {"content", "What is the capital of France?"}}});
  // Only a user message was passed in, so the system message comes from the template. The text
  // ends with an opened assistant turn, which is where a model would continue.
  EXPECT_EQ(static_cast<const Tokenizer&>(*tokenizer).decode(prompt),
            "<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging "
            "Face<|im_end|>\n<|im_start|>user\nWhat is the capital of France?<|im_end|>\n"
            "<|im_start|>assistant\n");
}

// The module tree of a Llama checkpoint with the folder's names.
struct Attention : nn::Module {
  Attention(int hidden, int heads, int kvHeads, int headDim)
      : q(std::make_shared<nn::Linear>(hidden, heads * headDim, false)),
        k(std::make_shared<nn::Linear>(hidden, kvHeads * headDim, false)),
        v(std::make_shared<nn::Linear>(hidden, kvHeads * headDim, false)),
        o(std::make_shared<nn::Linear>(heads * headDim, hidden, false)) {
    // The registered names join into the paths used by the checkpoint, such as
    // "model.layers.0.self_attn.q_proj". A changed name would no longer meet its tensors or its
    // quantization entry.
    registerModule("q_proj", q);
    registerModule("k_proj", k);
    registerModule("v_proj", v);
    registerModule("o_proj", o);
  }
  // These start as plain Linear layers, but after loading the weight test finds a QuantizedLinear
  // behind q. Loading therefore replaces the object that the member points to, so the members must
  // keep the base type and code should not hold on to the pointers from before loading.
  std::shared_ptr<nn::Linear> q, k, v, o;
};

struct MLP : nn::Module {
  MLP(int hidden, int intermediate)
      : gate(std::make_shared<nn::Linear>(hidden, intermediate, false)),
        up(std::make_shared<nn::Linear>(hidden, intermediate, false)),
        down(std::make_shared<nn::Linear>(intermediate, hidden, false)) {
    // As in Attention, these names are part of the tensor paths, while the shorter member names
    // are free to change.
    registerModule("gate_proj", gate);
    registerModule("up_proj", up);
    registerModule("down_proj", down);
  }
  std::shared_ptr<nn::Linear> gate, up, down;
};

struct Block : nn::Module {
  Block(const nlohmann::json& c)
      : attention(std::make_shared<Attention>(c["hidden_size"], c["num_attention_heads"],
                                              c["num_key_value_heads"], c["head_dim"])),
        mlp(std::make_shared<MLP>(c["hidden_size"], c["intermediate_size"])),
        inputNorm(std::make_shared<nn::RMSNorm>(c["hidden_size"].get<int>())),
        postNorm(std::make_shared<nn::RMSNorm>(c["hidden_size"].get<int>())) {
    // The norms are registered under their checkpoint names too, because their weights are loaded
    // along with those of the quantized layers.
    registerModule("self_attn", attention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputNorm);
    registerModule("post_attention_layernorm", postNorm);
  }
  std::shared_ptr<Attention> attention;
  std::shared_ptr<MLP> mlp;
  std::shared_ptr<nn::RMSNorm> inputNorm, postNorm;
};

struct Inner : nn::Module {
  Inner(const nlohmann::json& c)
      : embed(std::make_shared<nn::Embedding>(c["vocab_size"], c["hidden_size"])),
        norm(std::make_shared<nn::RMSNorm>(c["hidden_size"].get<int>())) {
    // The blocks are all created before registerModules() receives the vector, and their position
    // gives the number in the path, as in "layers.0".
    for (int i = 0; i < c["num_hidden_layers"].get<int>(); ++i) {
      layers.push_back(std::make_shared<Block>(c));
    }
    registerModule("embed_tokens", embed);
    registerModules("layers", layers);
    registerModule("norm", norm);
  }
  std::shared_ptr<nn::Embedding> embed;
  std::vector<std::shared_ptr<Block>> layers;
  std::shared_ptr<nn::RMSNorm> norm;
};

// Only the weights: the architecture itself comes with the decoders.
struct LlamaShapedTree : LanguageModel {
  explicit LlamaShapedTree(const nlohmann::json& c) : model(std::make_shared<Inner>(c)) {
    // This adds the leading "model." that the folder's tensor names carry.
    registerModule("model", model);
  }
  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    // No forward pass takes place: the text is handed back as tokens, and the cache, state and
    // prefill parameters are ignored. It is there so that the tree can stand in as a
    // LanguageModel.
    return PrepareResult::tokens(input.text);
  }
  std::shared_ptr<Inner> model;
};

// The framework's affine dequantization against the packed layout written out by hand: value k
// of a 32-bit word sits in bits [k * bits, (k + 1) * bits).
void expectLayout(const nn::QuantizedLinear& layer, int rows) {
  const int bits = layer.bits();
  auto words = mx::astype(layer.weight, mx::uint32);
  // The scales may be float16, as they are for q_proj, and could not be read through data<float>()
  // then. The conversion also makes the framework compute in the same precision as the
  // hand-written formula.
  auto scales = mx::astype(layer.scales, mx::float32);
  auto biases = mx::astype(*layer.biases, mx::float32);
  auto framework = mx::dequantize(layer.weight, scales, biases, layer.groupSize(), bits);
  // The buffers are read directly below, so the lazy arrays have to be evaluated first.
  mx::eval({framework, words, scales, biases});
  const int perWord = 32 / bits;
  // The second dimension of the weight counts words, not values. At 4 bits a word holds 8 values,
  // so 72 words make 576 columns.
  const int columns = layer.weight.shape(1) * perWord;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      // At 4 bits, column 13 is in word 13 / 8 = 1 of its row, at position 5. The shift is
      // therefore 20 bits and the mask is 15.
      const auto word = words.data<std::uint32_t>()[r * layer.weight.shape(1) + c / perWord];
      const auto value = (word >> ((c % perWord) * bits)) & ((1u << bits) - 1);
      // Groups are numbered through all rows. With 576 columns and groups of 32 there are 18 per
      // row, so row 1, column 40 belongs to group 18 + 1 = 19.
      const int group = r * (columns / layer.groupSize()) + c / layer.groupSize();
      const float expected =
          scales.data<float>()[group] * static_cast<float>(value) + biases.data<float>()[group];
      // The comparison is exact, without a tolerance. ASSERT ends the helper at the first
      // difference, which avoids thousands of messages when the layout is wrong.
      ASSERT_EQ(framework.data<float>()[r * columns + c], expected) << "row " << r << " col " << c;
    }
  }
}

TEST_F(RealModelFolderTest, WeightsLoadWithFullVerificationInTheFrameworksLayout) {
  const auto text = readText(kFolder / "config.json");
  auto configuration = BaseConfiguration::fromJSON(text);
  // The same text is parsed twice: once for the quantization settings and once as plain JSON, from
  // which the tree takes its sizes.
  auto tree = std::make_shared<LlamaShapedTree>(json::parse(text));
  loadWeights(kFolder, *tree, configuration.quantization(), configuration.perLayerQuantization(),
              WeightFileSelection::automatic);

  // The tree was built with a plain Embedding, so a successful downcast proves that loading
  // swapped in the quantized type.
  auto embed = std::dynamic_pointer_cast<nn::QuantizedEmbedding>(tree->model->embed);
  ASSERT_NE(embed, nullptr);
  EXPECT_EQ(embed->bits(), 8);
  auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(tree->model->layers[0]->attention->q);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->bits(), 4);
  EXPECT_EQ(q->groupSize(), 32);
  // The GGUF's half-precision scales as they are; the embedding's rows come out in the type of
  // its scales, which stay float32.
  EXPECT_EQ(q->scales.dtype(), mx::float16);
  EXPECT_EQ(embed->scales.dtype(), mx::float32);
  // Four rows are enough to cover each position within a word and the step from one row's groups
  // to the next.
  expectLayout(*q, 4);
  EXPECT_EQ(tree->model->norm->weight.shape(), (mx::Shape{576}));
}

TEST_F(RealModelFolderTest, LoadsThroughTheFactoryWithATestRegisteredLlamaType) {
  loadtest::TinyModelFactory factory;
  // The creator receives the configuration as text and parses it itself. The name has to equal the
  // model type in config.json, or the factory finds no creator.
  factory.types.registerModelType("llama", [](const std::string& configuration) {
    return std::make_shared<LlamaShapedTree>(json::parse(configuration));
  });
  auto container = factory.loadContainer(kFolder, test_support::LibraryTokenizerLoader());
  // The name consists of the last two parts of the folder's path.
  EXPECT_EQ(container->configuration().name(), "models/SmolLM2-135M-Instruct");
  EXPECT_EQ(container->encode("What is the capital of France?").size(), 7u);
  container->perform([](LanguageModel& model, const Tokenizer&) {
    // A cast to a reference throws when the model has another type, so a wrong creator shows up as
    // an exception here.
    auto& tree = dynamic_cast<LlamaShapedTree&>(model);
    // A container has to hand out the model in evaluation mode, without the caller switching it.
    EXPECT_FALSE(tree.training());
    EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(tree.model->embed)->bits(), 8);
  });
}

}  // namespace
