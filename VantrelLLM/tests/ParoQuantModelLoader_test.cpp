// The rotation-quantized loader end to end, on tiny AutoAWQ checkpoints (dense and
// mixture-of-experts) made by fixtures/make_tiny_paroquant.py: logits against the script's
// float64 forward of rotate-then-dequantize, the eleven phases of a converting load and the nine
// of a load from the prepared checkpoint with identical logits, staleness, a truncated prepared
// checkpoint, concurrent loading processes, and the load-time refusals. The Qwen3.5 dense and
// mixture-of-experts folders (the same script, from tiny-qwen35[-moe]) are checked against the
// same architecture loaded with each rotation folded into its dequantized float weights.

#include "VantrelLLM/paroquant/ParoQuantModelLoader.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "TestPaths.h"
#include "VantrelCommon/generate/InferenceStatePreparation.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/SafetensorsHeader.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/paroquant/ParoQuantBackgroundWrite.h"
#include "VantrelLLM/paroquant/ParoQuantConfiguration.h"
#include "VantrelLLM/paroquant/ParoQuantError.h"
#include "VantrelLLM/paroquant/ParoQuantInputProcessor.h"
#include "VantrelLLM/paroquant/ParoQuantPreparedCheckpoint.h"
#include "VantrelLLM/paroquant/RotateQuantizedLinear.h"
#include "VantrelLLM/paroquant/RotateSwitchGLU.h"
#include "json/Parse.h"
#include "nn/Activations.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Quantized.h"
#include "support/ParoQuantLogCapture.h"
#include "test-support/ArrayValues.h"
#include "test-support/TempFolder.h"

// POSIX leaves it to the program to declare this variable; the process test copies it to build the
// environment of its children.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mx = mlx::core;
using namespace VantrelLLM;
using namespace VantrelCommon;

// The architecture of the fixtures: per layer h += o_proj(q_proj(h)); h += mlp(h); then the
// output head. The MoE MLP weighs every expert by the router's softmax.
struct TinyConfiguration {
  // Zero experts selects the dense MLP, any other number the mixture of experts.
  int hidden = 0, intermediate = 0, layers = 0, vocabulary = 0, experts = 0;
};

// The registered names form the parameter paths, such as model.layers.0.self_attn.q_proj.weight,
// so they must match the checkpoint's tensor names. Only q_proj has a bias, which puts a rotated
// layer with a bias and one without into every model.
struct TinyAttention : nn::Module {
  explicit TinyAttention(const TinyConfiguration& c)
      : qProj(std::make_shared<nn::Linear>(c.hidden, c.hidden, true)),
        oProj(std::make_shared<nn::Linear>(c.hidden, c.hidden, false)) {
    registerModule("q_proj", qProj);
    registerModule("o_proj", oProj);
  }
  // The forward pass calls through these pointers, so a layer replaced by the loader has to appear
  // here. A later test casts qProj to RotateQuantizedLinear to prove it.
  std::shared_ptr<nn::Linear> qProj, oProj;
};

// One of two sets of members is filled, and the pointers of the other set stay null. The forward
// pass tells the two forms apart by switchMlp alone.
struct TinyMLP : nn::Module {
  explicit TinyMLP(const TinyConfiguration& c) {
    if (c.experts == 0) {
      gateProj = std::make_shared<nn::Linear>(c.hidden, c.intermediate, false);
      upProj = std::make_shared<nn::Linear>(c.hidden, c.intermediate, false);
      downProj = std::make_shared<nn::Linear>(c.intermediate, c.hidden, false);
      registerModule("gate_proj", gateProj);
      registerModule("up_proj", upProj);
      registerModule("down_proj", downProj);
    } else {
      gate = std::make_shared<nn::Linear>(c.hidden, c.experts, false);
      switchMlp = std::make_shared<SwitchGLU>(c.hidden, c.intermediate, c.experts);
      registerModule("gate", gate);
      registerModule("switch_mlp", switchMlp);
    }
  }
  mx::array operator()(const mx::array& h) {
    if (!switchMlp) return (*downProj)(nn::silu((*gateProj)(h)) * (*upProj)(h));
    const auto scores = mx::softmax((*gate)(h), -1);
    const int experts = scores.shape(-1);
    // Every expert is selected for every token: with four experts each position gets the indices
    // 0, 1, 2, 3. The result is then a full weighted sum that does not depend on how a top-k
    // choice breaks ties.
    auto indices = mx::broadcast_to(mx::arange(experts, mx::uint32), scores.shape());
    auto out = (*switchMlp)(h, indices);  // [B, L, E, D]
    // The scores go from [B, L, E] to [B, L, E, 1] so that one weight covers all D values of its
    // expert. Summing over axis -2 removes E and leaves [B, L, D].
    return mx::sum(out * mx::expand_dims(scores, -1), -2);
  }
  std::shared_ptr<nn::Linear> gateProj, upProj, downProj, gate;
  std::shared_ptr<SwitchGLU> switchMlp;
};

struct TinyLayer : nn::Module {
  explicit TinyLayer(const TinyConfiguration& c)
      : selfAttn(std::make_shared<TinyAttention>(c)), mlp(std::make_shared<TinyMLP>(c)) {
    registerModule("self_attn", selfAttn);
    registerModule("mlp", mlp);
  }
  std::shared_ptr<TinyAttention> selfAttn;
  std::shared_ptr<TinyMLP> mlp;
};

// The position in the list becomes the number in the tensor names, so the first block answers to
// model.layers.0.
struct TinyInner : nn::Module {
  explicit TinyInner(const TinyConfiguration& c)
      : embedTokens(std::make_shared<nn::Embedding>(c.vocabulary, c.hidden)) {
    for (int i = 0; i < c.layers; ++i) layers.push_back(std::make_shared<TinyLayer>(c));
    registerModule("embed_tokens", embedTokens);
    registerModules("layers", layers);
  }
  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<TinyLayer>> layers;
};

// The using declarations keep the base class's other overloads visible, which the overrides below
// would otherwise hide.
class TinyParoModel : public LanguageModel {
 public:
  using LanguageModel::operator();
  using LanguageModel::prepare;
  explicit TinyParoModel(const TinyConfiguration& c)
      : model(std::make_shared<TinyInner>(c)),
        lmHead(std::make_shared<nn::Linear>(c.hidden, c.vocabulary, false)) {
    registerModule("model", model);
    registerModule("lm_head", lmHead);
  }
  // The whole prompt is handed back as tokens still to be run, with nothing evaluated ahead.
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  // The cache argument is ignored and the full input is computed on each call. That is enough
  // here, because the tests compare single forward passes.
  mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>&) override {
    auto h = (*model->embedTokens)(inputs);
    for (auto& layer : model->layers) {
      h = h + (*layer->selfAttn->oProj)((*layer->selfAttn->qProj)(h));
      h = h + (*layer->mlp)(h);
    }
    return (*lmHead)(h);
  }
  std::shared_ptr<TinyInner> model;
  std::shared_ptr<nn::Linear> lmHead;
};

// A registry of its own lets the loader build this small architecture from the model_type in
// config.json. The sizes are read with at() and throw when absent, while a missing num_experts
// means 0 and so a dense model.
ModelTypeRegistry<LanguageModel>& tinyRegistry() {
  static ModelTypeRegistry<LanguageModel> registry(
      {{"paroquant_tiny", [](const std::string& text) -> std::shared_ptr<LanguageModel> {
          const auto json = nlohmann::json::parse(text);
          TinyConfiguration c{json.at("hidden_size"), json.at("intermediate_size"),
                              json.at("num_hidden_layers"), json.at("vocab_size"),
                              json.value("num_experts", 0)};
          return std::make_shared<TinyParoModel>(c);
        }}});
  return registry;
}

// Loading needs a tokenizer object but none of its results, so every lookup is empty. The template
// call throws the missing-template error, the one case the input processor answers with plain
// text.
class EmptyTokenizer : public Tokenizer {
 public:
  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t>, bool) const override { return ""; }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return {}; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return {}; }
  std::optional<std::string> bosToken() const override { return {}; }
  std::optional<std::string> eosToken() const override { return {}; }
  std::optional<std::string> unknownToken() const override { return {}; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>&, const std::optional<std::vector<ToolSpec>>&,
      const std::optional<nlohmann::ordered_json>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

class EmptyTokenizerLoader : public TokenizerLoader {
 public:
  std::shared_ptr<const Tokenizer> load(const fs::path&) const override {
    return std::make_shared<EmptyTokenizer>();
  }
};

using llmtest::LogCapture;

// The lists are compared as whole vectors, so order counts as well as content. A prepared load has
// preparedLoad in place of rawLoad, convertGraph and moePasses: 11 - 3 + 1 = 9 phases.
const std::vector<std::string> kConvertingPhases = {
    "createModel", "rawLoad", "convertGraph", "moePasses",  "sanitize", "patch",
    "quantize",    "update",  "rotState",     "quantizeIO", "eval"};
const std::vector<std::string> kPreparedPhases = {"createModel", "preparedLoad", "sanitize",
                                                  "patch",       "quantize",     "update",
                                                  "rotState",    "quantizeIO",   "eval"};

fs::path fixtures() {
  return fs::path(kSourceDir) / "VantrelLLM/tests/fixtures";
}

// A copy of tiny-paroquant-<kind> at <root>/models/qwen-paro.
fs::path copyFixture(const test_support::TempFolder& root, const std::string& kind) {
  // The loader writes its prepared checkpoint into the model folder, so each test works on a copy
  // and the fixtures stay unchanged. The last two path components matter: they become the
  // configuration name "models/qwen-paro".
  const auto folder = root.path() / "models" / "qwen-paro";
  fs::create_directories(folder);
  for (const char* file : {"config.json", "model.safetensors"}) {
    fs::copy_file(fixtures() / ("tiny-paroquant-" + kind) / file, folder / file);
  }
  return folder;
}

std::shared_ptr<ModelContainer> load(const fs::path& folder) {
  return loadParoQuantModel(folder, tinyRegistry(), EmptyTokenizerLoader());
}

// The context is returned by value, so it can be used after perform() has ended. Its model is a
// shared pointer and still refers to the container's own model.
ModelContext contextOf(ModelContainer& container) {
  return container.perform([](ModelContext& context) { return context; });
}

// The reference files hold logits for exactly these five token ids, so changing the ids means
// generating those files again. The result is one flat list, position after position.
std::vector<float> logitsOf(ModelContainer& container) {
  auto model = std::dynamic_pointer_cast<TinyParoModel>(contextOf(container).model);
  EXPECT_TRUE(model);
  const std::vector<std::int32_t> tokens = {1, 5, 9, 2, 33};
  return test_support::floatValues(
      (*model)(mx::array(tokens.data(), {1, 5}, mx::int32), std::nullopt));
}

// A fatal assertion in here leaves only this helper, and the calling test goes on. The sizes are
// compared first so that the loop cannot read past the shorter list.
void expectReferenceLogits(const std::vector<float>& logits, const std::string& kind) {
  std::ifstream file(fixtures() / ("tiny-paroquant-" + kind + "-logits.json"));
  const auto reference = nlohmann::json::parse(file).at("logits").get<std::vector<double>>();
  ASSERT_EQ(logits.size(), reference.size());
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // The tolerance is absolute plus relative: a reference of 2.0 allows 0.0022, and one near zero
    // still allows 0.0002. It leaves room for float32 rounding against the float64 reference.
    ASSERT_NEAR(logits[i], reference[i], 2e-4 + 1e-3 * std::abs(reference[i]))
        << kind << " logit " << i;
  }
}

void rewriteTensors(const fs::path& folder,
                    const std::function<void(std::unordered_map<std::string, mx::array>&)>& edit) {
  const auto file = folder / "model.safetensors";
  auto [arrays, metadata] = mx::load_safetensors(file.string());
  std::unordered_map<std::string, mx::array> tensors(arrays.begin(), arrays.end());
  edit(tensors);
  // MLX loads lazily, so tensors left unedited may still be read from the old file while the new
  // one is saved. Removing the name first keeps the old data reachable through the open handle;
  // writing over the file in place would destroy it.
  fs::remove(file);
  mx::save_safetensors(file.string(), tensors, metadata);
}

// For both kinds, the first load converts and is held against the reference, and the second must
// reach the same numbers from the file the first one wrote.
TEST(ParoQuantModelLoaderTest, ASecondLoadReadsThePreparedCheckpointWithIdenticalLogits) {
  for (const std::string kind : {"dense", "moe"}) {
    test_support::TempFolder root;
    const auto folder = copyFixture(root, kind);
    std::vector<float> first;
    {
      LogCapture log;
      auto container = load(folder);
      // The prepared checkpoint is written in the background, so without this wait the log checks
      // below would race with the writer and the second load might find no file.
      awaitPreparedCheckpointWrites();
      EXPECT_EQ(log.phases(), kConvertingPhases) << kind;
      EXPECT_TRUE(log.contains("Loaded ")) << kind;
      EXPECT_TRUE(log.contains("Converted AutoAWQ weights to MLX format")) << kind;
      EXPECT_TRUE(log.contains("Prepared Checkpoint written: ")) << kind;
      EXPECT_TRUE(log.contains("ParoQuant config: bits=4, groupSize=64, krot=2")) << kind;
      first = logitsOf(*container);
      expectReferenceLogits(first, kind);

      const auto context = contextOf(*container);
      // There is no generation_config.json in this folder, so the end token 3 has to come from
      // config.json.
      EXPECT_EQ(context.configuration.eosTokenIds, (std::set<std::int64_t>{3}));
      EXPECT_EQ(context.configuration.name(), "models/qwen-paro");
      EXPECT_TRUE(std::dynamic_pointer_cast<const ParoQuantInputProcessor>(context.processor));
      auto model = std::dynamic_pointer_cast<TinyParoModel>(context.model);
      // Correct logits alone would not show that the layers were replaced, so the types are
      // checked as well.
      EXPECT_TRUE(std::dynamic_pointer_cast<RotateQuantizedLinear>(
          model->model->layers[1]->selfAttn->qProj));
      EXPECT_FALSE(model->training());
      if (kind == "moe") {
        EXPECT_TRUE(
            std::dynamic_pointer_cast<RotateSwitchGLU>(model->model->layers[0]->mlp->switchMlp));
      }
    }
    LogCapture log;
    auto again = load(folder);
    awaitPreparedCheckpointWrites();
    EXPECT_EQ(log.phases(), kPreparedPhases) << kind;
    EXPECT_TRUE(log.contains("weight keys from the Prepared Checkpoint")) << kind;
    EXPECT_FALSE(log.contains("weight keys from safetensors")) << kind;
    EXPECT_FALSE(log.contains("Prepared Checkpoint written")) << kind;
    // This comparison has no tolerance: the stored tensors must give bit-identical results, and
    // any rounding on the way to disk and back would show.
    EXPECT_EQ(logitsOf(*again), first) << kind;
  }
}

// Two faults are tried on the same folder, each followed by a full conversion. The last load must
// then take the short path, which shows that the rewritten file can be used again.
TEST(ParoQuantModelLoaderTest, AChangedSourceOrATruncatedCheckpointConvertsAgain) {
  test_support::TempFolder root;
  const auto folder = copyFixture(root, "dense");
  const auto prepared = folder / ParoQuantPreparedCheckpoint::fileName;
  load(folder);
  awaitPreparedCheckpointWrites();
  ASSERT_TRUE(fs::exists(prepared));

  // Only the file's times change, not its content, and they move back to 1000 seconds after the
  // epoch. A check for "source newer than checkpoint" would miss this, so the recorded state has
  // to be compared for equality.
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "config.json").c_str(), times, 0), 0);
  {
    LogCapture log;
    expectReferenceLogits(logitsOf(*load(folder)), "dense");
    awaitPreparedCheckpointWrites();
    EXPECT_TRUE(log.contains("Prepared Checkpoint is stale — re-converting"));
    EXPECT_EQ(log.phases(), kConvertingPhases);
  }

  // The file still exists but two thirds of its data are gone. The loader must treat that as a
  // reason to convert, not as an error for the caller.
  fs::resize_file(prepared, fs::file_size(prepared) / 3);
  {
    LogCapture log;
    expectReferenceLogits(logitsOf(*load(folder)), "dense");
    awaitPreparedCheckpointWrites();
    EXPECT_TRUE(log.contains("Prepared Checkpoint unreadable ("));
    EXPECT_EQ(log.phases(), kConvertingPhases);
    EXPECT_TRUE(log.contains("Prepared Checkpoint written: "));
  }
  LogCapture log;
  load(folder);
  EXPECT_EQ(log.phases(), kPreparedPhases);
}

// The end tokens from generation_config.json replace those of config.json: 7 and 8 are used and 3
// is dropped. The tool-call format is given as an argument and must arrive unchanged.
TEST(ParoQuantModelLoaderTest, GenerationConfigAndAGivenToolCallFormatReachTheConfiguration) {
  test_support::TempFolder root;
  const auto folder = copyFixture(root, "dense");
  std::ofstream(folder / "generation_config.json")
      << R"({"eos_token_id": [7, 8], "stop_strings": ["<end>"]})";
  auto container =
      loadParoQuantModel(folder, tinyRegistry(), EmptyTokenizerLoader(), ToolCallFormat::glm4);
  const auto configuration = contextOf(*container).configuration;
  EXPECT_EQ(configuration.eosTokenIds, (std::set<std::int64_t>{7, 8}));
  EXPECT_EQ(configuration.stopStrings, (std::set<std::string>{"<end>"}));
  EXPECT_EQ(configuration.toolCallFormat, ToolCallFormat::glm4);

  // A broken generation_config.json does not stop the load. The end token falls back to 3 and no
  // stop strings are set. Phases are not checked here, so it does not matter whether this load
  // finds a prepared checkpoint.
  std::ofstream(folder / "generation_config.json") << "{broken";
  auto again = loadParoQuantModel(folder, tinyRegistry(), EmptyTokenizerLoader());
  EXPECT_EQ(contextOf(*again).configuration.eosTokenIds, (std::set<std::int64_t>{3}));
  EXPECT_FALSE(contextOf(*again).configuration.stopStrings);
  // The background writer must finish before the temporary folder is removed at the end of the
  // test.
  awaitPreparedCheckpointWrites();
}

TEST(ParoQuantModelLoaderTest, ACheckpointAlreadyInTheAffineLayoutIsNotConvertedButStillPrepared) {
  test_support::TempFolder root;
  const auto converting = copyFixture(root, "moe");
  load(converting);
  awaitPreparedCheckpointWrites();
  // The converted tensors as a source of their own: no ".qweight" names.
  const auto folder = root.path() / "models" / "affine";
  fs::create_directories(folder);
  fs::copy_file(converting / "config.json", folder / "config.json");
  // Under another file name the prepared tensors count as ordinary source weights. All eleven
  // phases are still reported, though the conversion step finds nothing to do, and a prepared
  // checkpoint is written for this folder too.
  fs::copy_file(converting / ParoQuantPreparedCheckpoint::fileName, folder / "weights.safetensors");
  LogCapture log;
  expectReferenceLogits(logitsOf(*load(folder)), "moe");
  awaitPreparedCheckpointWrites();
  EXPECT_EQ(log.phases(), kConvertingPhases);
  EXPECT_FALSE(log.contains("Converted AutoAWQ weights to MLX format"));
  EXPECT_TRUE(log.contains("Prepared Checkpoint written: "));
}

// Qwen3.5 logits of a prompt through the model's own forward pass.
std::vector<float> qwen35Logits(LanguageModel& model) {
  const std::vector<std::int32_t> prompt = {1, 7, 42, 3, 63, 15, 8, 8, 30, 2, 55, 19, 4};
  return test_support::floatValues(model(
      mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32), std::nullopt));
}

// No stored logits exist for these architectures, so the expected values come from a second model
// built here. Folding a rotation into the dequantized weights gives the same mathematical result
// as rotating the input first, which makes plain float layers a valid reference.
TEST(ParoQuantModelLoaderTest, Qwen35MatchesTheModelWithItsRotationsFoldedIntoFloatWeights) {
  for (const std::string kind : {"qwen35", "qwen35-moe"}) {
    test_support::TempFolder root;
    const auto folder = copyFixture(root, kind);
    LogCapture log;
    auto container = loadParoQuantModel(folder, LLMTypeRegistry::shared(), EmptyTokenizerLoader());
    awaitPreparedCheckpointWrites();
    EXPECT_EQ(log.phases(), kConvertingPhases) << kind;
    auto model = contextOf(*container).model;
    int rotated = 0;
    // Counting the replaced layers guards the comparison below: without it, a load that left most
    // projections unrotated would be harder to tell from an arithmetic fault.
    model->visit([&](const std::string&, nn::Module& module) {
      rotated += dynamic_cast<RotateQuantizedLinear*>(&module) != nullptr;
    });
    EXPECT_GT(rotated, 8) << kind;
    const auto logits = qwen35Logits(*model);

    // The reference: the same architecture with the folded float projections, and the embedding
    // and head quantized as the loader quantizes them.
    const auto text = json::readFile(folder / "config.json", 1 << 20);
    auto reference =
        LLMTypeRegistry::shared().createModel(text, BaseConfiguration::fromJSON(text).modelType);
    const auto source = kind == "qwen35" ? "tiny-qwen35" : "tiny-qwen35-moe";
    auto [original, metadata] =
        mx::load_safetensors((fixtures() / source / "model.safetensors").string());
    Weights weights(original.begin(), original.end());
    auto [folded, foldedMetadata] = mx::load_safetensors(
        (fixtures() / ("tiny-paroquant-" + kind + "-folded.safetensors")).string());
    // The folded projections replace the source tensors of the same name, while everything else,
    // such as the norms, stays as in the source model.
    for (auto& [name, array] : folded) weights.insert_or_assign(name, array);
    // The checks make a missing key or a wrong shape throw here. Otherwise a parameter left at its
    // initial value would look like a numerical error of the loader.
    reference->update(nn::ModuleParameters::unflattened(reference->sanitize(std::move(weights))),
                      nn::Verify::allModelKeysSet | nn::Verify::shapeMismatch);
    // Quantization works from the current weights, so it has to follow the update. An empty result
    // leaves a layer in float, which is what the folded projections need.
    nn::quantize(*reference, [](const std::string& path, nn::Module&) {
      return path.ends_with("embed_tokens") || path.ends_with("lm_head")
                 ? std::optional<nn::QuantizationSpec>(nn::QuantizationSpec{32, 4})
                 : std::nullopt;
    });
    materializeModelForInference(*reference);
    const auto expected = qwen35Logits(*reference);
    ASSERT_EQ(logits.size(), expected.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
      // For an expected value of 5.0 this allows a difference of 0.0015.
      ASSERT_NEAR(logits[i], expected[i], 1e-3 + 1e-4 * std::abs(expected[i]))
          << kind << " logit " << i;
    }

    LogCapture second;
    auto again = loadParoQuantModel(folder, LLMTypeRegistry::shared(), EmptyTokenizerLoader());
    EXPECT_EQ(second.phases(), kPreparedPhases) << kind;
    EXPECT_EQ(qwen35Logits(*contextOf(*again).model), logits) << kind;
  }
}

// The loading side of the process test below: runs only when started by it.
TEST(ParoQuantModelLoaderProcess, LoadsTheFolderItIsGiven) {
  // In a normal run the variable is unset and the test skips itself.
  const char* folder = std::getenv("PAROQUANT_TEST_LOAD_DIRECTORY");
  if (folder == nullptr) GTEST_SKIP() << "started by the concurrent-process test only";
  load(folder);
  // The child must not exit while its writer is still at work, or the file might never be
  // finished.
  awaitPreparedCheckpointWrites();
}

// Two processes convert the same folder and write the same prepared file. Whichever finishes last,
// the file left behind has to be complete.
TEST(ParoQuantModelLoaderTest, ConcurrentLoadingProcessesLeaveAReadablePreparedCheckpoint) {
  test_support::TempFolder root;
  const auto folder = copyFixture(root, "moe");
  const std::string variable = "PAROQUANT_TEST_LOAD_DIRECTORY=" + folder.string();
  std::vector<char*> environment;
  // The vector holds bare pointers into environ and into the string above, so both must stay alive
  // until the children are started. The list has to end with a null pointer.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(const_cast<char*>(variable.c_str()));
  environment.push_back(nullptr);
  // The children run this same test binary, found through Linux's /proc, with a filter that picks
  // only the loading test. Starting a fresh program avoids carrying over the MLX state of this
  // process, as a fork would.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ParoQuantModelLoaderProcess.*";
  char* arguments[] = {self.data(), filter.data(), nullptr};
  std::vector<pid_t> children;
  // Both children are started before either is waited for, so that their loads can overlap.
  for (int c = 0; c < 2; ++c) {
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments, environment.data()),
              0);
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is valid only after a normal exit, so a child killed by a signal fails the
    // first half of the check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LogCapture log;
  expectReferenceLogits(logitsOf(*load(folder)), "moe");
  // This also catches children that skipped their test: they would exit with 0 too, but no
  // prepared checkpoint would exist and this load would report the converting phases.
  EXPECT_EQ(log.phases(), kPreparedPhases);
  EXPECT_FALSE(log.contains("unreadable"));
}

// The ParoQuantError that loading the folder throws.
ParoQuantError::Kind loadFailure(const fs::path& folder, std::string& message) {
  // Only ParoQuantError is caught; any other exception goes on to the test and fails it. The
  // message is written only when such an error was caught.
  try {
    load(folder);
  } catch (const ParoQuantError& error) {
    message = error.what();
    return error.kind();
  }
  ADD_FAILURE() << "the load succeeded";
  // A value has to be returned even after the recorded failure, which by itself already marks the
  // test as failed.
  return ParoQuantError::Kind::unsupportedModel;
}

// A fault in the tensors has to stop the load before anything is stored. Otherwise the next load
// would take the bad data from the prepared checkpoint.
TEST(ParoQuantModelLoaderTest, CheckpointFaultsAreTypedErrorsAndWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(std::unordered_map<std::string, mx::array>&)> edit;
    ParoQuantError::Kind kind;
    std::string text;
  };
  const std::string q = "model.layers.0.self_attn.q_proj.";
  // The rotation whose type the converted scales take: the first "theta" by name.
  const std::string first = "model.layers.0.mlp.down_proj.";
  const std::vector<Case> cases = {
      {"missing pairs", [&](auto& t) { t.erase(q + "pairs"); }, ParoQuantError::Kind::missingTensor,
       "Missing required ParoQuant tensor: " + q + "pairs"},
      {"integer theta",
       [&](auto& t) {
         t.insert_or_assign(first + "theta", mx::zeros({2, 64}, mx::int32));
       },
       ParoQuantError::Kind::unsupportedTensorType, first + "theta"},
      {"pair outside its group",
       [&](auto& t) {
         // The fixture's group size is 64, so channels run from 0 to 63 and 64 is the first value
         // outside.
         t.insert_or_assign(q + "pairs", mx::full(t.at(q + "pairs").shape(), 64, mx::int16));
       },
       ParoQuantError::Kind::invalidRotationPairs, q + "pairs"},
      {"channel repeated in a round",
       [&](auto& t) {
         // With zeros everywhere, channel 0 is used again and again in the same round, although
         // every single index lies within its group.
         t.insert_or_assign(q + "pairs", mx::zeros(t.at(q + "pairs").shape(), mx::int16));
       },
       ParoQuantError::Kind::invalidRotationPairs, q + "pairs"},
  };
  // Each case gets a new folder, so neither an edited tensor nor a written file can carry over to
  // the next one.
  for (const auto& [what, edit, kind, text] : cases) {
    test_support::TempFolder root;
    const auto folder = copyFixture(root, "dense");
    rewriteTensors(folder, edit);
    std::string message;
    EXPECT_EQ(loadFailure(folder, message), kind) << what << ": " << message;
    EXPECT_NE(message.find(text), std::string::npos) << what << ": " << message;
    // Without the wait, the check for a missing file could pass merely because the writer had not
    // started yet.
    awaitPreparedCheckpointWrites();
    EXPECT_FALSE(fs::exists(folder / ParoQuantPreparedCheckpoint::fileName)) << what;
  }
  // float64 and complex64 never get past the weight-file reader on this build.
  test_support::TempFolder root;
  const auto folder = copyFixture(root, "dense");
  rewriteTensors(folder, [&](auto& t) {
    t.insert_or_assign(q + "theta", mx::astype(t.at(q + "theta"), mx::complex64));
  });
  // The reader throws its own exception type, so loadFailure cannot be used for this case.
  EXPECT_THROW(load(folder), SafetensorsError);
}

TEST(ParoQuantModelLoaderTest, ConfigurationsTheLoaderRefuses) {
  test_support::TempFolder root;
  const auto folder = copyFixture(root, "dense");
  EXPECT_TRUE(isParoQuantModel(folder));
  auto config = nlohmann::json::parse(std::ifstream(folder / "config.json"));
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the next load reads it.
  auto write = [&](const nlohmann::json& value) { std::ofstream(folder / "config.json") << value; };

  // Each variant starts from a copy of the original configuration and so has just the one fault.
  // Recognition comes first: a method name in the wrong case gives unsupportedModel, even though
  // the parameters are readable.
  auto other = config;
  other["quantization_config"]["quant_method"] = "ParoQuant";
  write(other);
  std::string message;
  EXPECT_EQ(loadFailure(folder, message), ParoQuantError::Kind::unsupportedModel);
  EXPECT_EQ(message, std::string("The custom ParoQuant loader only supports ") +
                         ParoQuantError::kSupportedModel);

  // The text configuration's own quantization settings replace the top level's.
  auto inner = config;
  // The outer settings are intact, so the model is still recognised. Flattening then puts the
  // string in place of the object, and the parameters are found missing.
  inner["text_config"]["quantization_config"] = "none";
  write(inner);
  EXPECT_EQ(loadFailure(folder, message), ParoQuantError::Kind::missingConfig);
  EXPECT_EQ(message, "Missing quantization_config in config.json for ParoQuant model");

  auto bits = config;
  bits["quantization_config"]["bits"] = "4";
  write(bits);
  EXPECT_THROW(load(folder), ModelFactoryError);

  auto group = config;
  // 48 is a readable, positive whole number, so those two properties alone do not make a group
  // size acceptable for a load.
  group["quantization_config"]["group_size"] = 48;
  write(group);
  EXPECT_THROW(load(folder), ModelFactoryError);

  // Without the file, recognition answers with a quiet false while a load must throw. The
  // exception type is left open here.
  fs::remove(folder / "config.json");
  EXPECT_FALSE(isParoQuantModel(folder));
  EXPECT_ANY_THROW(load(folder));
}

}  // namespace
