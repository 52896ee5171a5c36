// The text-model factory over tiny model folders: error texts, generation_config.json, chat
// conventions, tokenizer source, message generator, and the way in through the factory registry.

#include "VantrelLLM/LLMModelFactory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/ModelFactoryRegistry.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelLLM/LLMUserInputProcessor.h"
#include "VantrelLLM/models/Llama.h"
#include "logging/LogOutput.h"
#include "support/TinyModelFolders.h"
#include "test-support/ArrayValues.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelLLM;
using namespace llmtest;
namespace fs = std::filesystem;

namespace {

const test_support::LibraryTokenizerLoader kLoader;

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// on disk before the next load reads it.
void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

ModelContext load(const fs::path& folder) {
  return LLMModelFactory::shared()->load(folder, kLoader);
}

// Serves the tests that pass settings of their own, which the plain folder load above does not
// take. Model and tokenizer share one folder here.
ResolvedModelConfiguration resolved(const fs::path& folder, ModelSettings settings = {}) {
  return ResolvedModelConfiguration(folder, folder, "org/tiny-qwen3", std::move(settings));
}

// Turns a load into its error text. A load that unexpectedly succeeds returns "no error", which
// then fails the caller's comparison.
std::string loadError(const fs::path& folder) {
  try {
    load(folder);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(LLMModelFactoryTest, ErrorTexts) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama");
  const auto name = std::string(" for model 'org/tiny-llama': ");

  fs::remove(folder / "config.json");
  // rfind with position 0 tests for a prefix. Only the start is fixed, since the rest of the
  // message describes the underlying read error.
  EXPECT_EQ(loadError(folder).rfind("Error reading 'config.json'" + name, 0), 0u)
      << loadError(folder);

  writeFile(folder / "config.json", "{not json");
  EXPECT_EQ(loadError(folder), "Failed to parse config.json" + name + "Invalid JSON");

  // An unknown type is reported as such, although the other required fields are missing as well.
  writeFile(folder / "config.json", R"({"model_type": "gpt9"})");
  EXPECT_EQ(loadError(folder), "Unsupported model type: gpt9");

  // The type is known but fields are absent, so this counts as a parse failure, and the message
  // must name a missing field.
  writeFile(folder / "config.json", R"({"model_type": "llama", "hidden_size": 8})");
  EXPECT_EQ(loadError(folder).rfind("Failed to parse config.json" + name, 0), 0u)
      << loadError(folder);
  EXPECT_NE(loadError(folder).find("num_hidden_layers"), std::string::npos);

  // Everything except rope_scaling is valid here, so the refusal can only come from that entry. A
  // well-formed file with an unsupported value is reported as an invalid configuration, not as a
  // parse failure.
  writeFile(folder / "config.json",
            R"({"model_type": "qwen3", "hidden_size": 32, "num_hidden_layers": 1,
                "intermediate_size": 48, "num_attention_heads": 4, "num_key_value_heads": 2,
                "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": 64,
                "rope_scaling": {"type": "dynamic", "factor": 2}})");
  EXPECT_EQ(loadError(folder),
            "Invalid model configuration: Qwen3Configuration.rope_scaling: unsupported type "
            "'dynamic'");

  writeFile(folder / "config.json",
            R"({"model_type": "olmo2", "hidden_size": 32, "num_hidden_layers": 1,
                "intermediate_size": 48, "num_attention_heads": 4, "rms_norm_eps": 1e-6,
                "vocab_size": 64, "rope_scaling": {"type": "ntk", "factor": 2}})");
  EXPECT_EQ(loadError(folder), "Invalid model configuration: Unsupported RoPE type: ntk");
}

TEST(LLMModelFactoryTest, AFolderLoadsIntoAReadyContext) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama");
  // JSON5 in config.json: a comment and a trailing comma.
  auto text = readText(folder / "config.json");
  // Inserts before the last closing brace. The line break after the comment is needed, because
  // without it the brace would become part of the comment and the object would never close.
  text.insert(text.rfind('}'), ", \"eos_token_id\": 3, // end of turn\n");
  writeFile(folder / "config.json", "// tiny\n" + text);
  auto context = load(folder);
  EXPECT_NE(std::dynamic_pointer_cast<LlamaModel>(context.model), nullptr);
  EXPECT_FALSE(context.model->training());
  EXPECT_NE(std::dynamic_pointer_cast<const LLMUserInputProcessor>(context.processor), nullptr);
  EXPECT_EQ(context.configuration.eosTokenIds, (std::set<std::int64_t>{3}));
  // The tokenizer lies in the model folder itself, so no separate source is recorded.
  EXPECT_FALSE(context.configuration.tokenizerSource());
  EXPECT_EQ(context.configuration.id, ModelConfiguration::Identifier::directory(folder));
  EXPECT_EQ(context.tokenizer->encode("hello world", false), (std::vector<std::int64_t>{0, 1}));
  // Without a chat template the processor falls back to the plain text.
  testing::internal::CaptureStdout();
  // Output is captured around this call and thrown away, so that whatever is printed on the way
  // does not clutter the test log.
  auto input = context.processor->prepare(UserInput("world hello"));
  testing::internal::GetCapturedStdout();
  // The encoding above gives "hello" id 0 and "world" id 1, so the reversed text must give 1, 0.
  EXPECT_EQ(test_support::indexValues(input.text.tokens), (std::vector<std::uint32_t>{1, 0}));
}

TEST(LLMModelFactoryTest, GenerationConfigReplacesEndTokensAndAddsStopStrings) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-qwen3");
  auto text = readText(folder / "config.json");
  // The model's configuration names end token 3, which the generation configuration then
  // overrides.
  text.insert(text.rfind('}'), ", \"eos_token_id\": 3");
  writeFile(folder / "config.json", text);
  writeFile(folder / "generation_config.json",
            R"({"eos_token_id": [1, 2], "stop": "###", /* JSON5 */})");
  auto context = LLMModelFactory::shared()->_load(
      resolved(folder, {.stopStrings = std::set<std::string>{"END"}}), kLoader, {});
  // The result is {1, 2} and not {1, 2, 3}: the generation file replaces the model's end tokens.
  // Stop strings work differently, as "###" from the file and "END" from the caller are merged.
  EXPECT_EQ(context.configuration.eosTokenIds, (std::set<std::int64_t>{1, 2}));
  // End tokens the caller names join the model's instead of being lost.
  auto withCallerTokens = LLMModelFactory::shared()->_load(
      resolved(folder, {.eosTokenIds = std::set<std::int64_t>{2, 7}}), kLoader, {});
  // The file's {1, 2} and the caller's {2, 7} are joined, with the shared 2 kept once.
  EXPECT_EQ(withCallerTokens.configuration.eosTokenIds, (std::set<std::int64_t>{1, 2, 7}));
  EXPECT_EQ(context.configuration.stopStrings, (std::set<std::string>{"###", "END"}));
  // The model's own reasoning configuration when the configuration names none.
  EXPECT_EQ(context.configuration.reasoningConfig, QwenReasoningProtocol::qwen3());
}

TEST(LLMModelFactoryTest, ABrokenGenerationConfigIsIgnoredWithAWarningNamingTheFile) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama");
  auto text = readText(folder / "config.json");
  text.insert(text.rfind('}'), ", \"eos_token_id\": 3");
  writeFile(folder / "config.json", text);
  // Three ways to be broken: a field of the wrong type, text that ends too early, and valid JSON
  // whose top level is a list instead of an object.
  for (const std::string broken : {R"({"eos_token_id": "two"})", "{eos_token_id: [1,", "[1, 2]"}) {
    writeFile(folder / "generation_config.json", broken);
    std::vector<logging::LogRecord> records;
    // The sink writes into `records`, so it is declared after it and destroyed first. Both are new
    // in each round, which keeps the count of one record per broken file meaningful.
    logging::ScopedTestSink sink([&](const logging::LogRecord& r) { records.push_back(r); });
    auto context = load(folder);
    // The load still succeeds and falls back to end token 3 from config.json.
    EXPECT_EQ(context.configuration.eosTokenIds, (std::set<std::int64_t>{3})) << broken;
    EXPECT_TRUE(context.configuration.effectiveStopStrings().empty()) << broken;
    ASSERT_EQ(records.size(), 1u) << broken;
    // The record has the error level even though the load goes on.
    EXPECT_EQ(records[0].level, logging::Level::error);
    EXPECT_NE(records[0].message.find((folder / "generation_config.json").string()),
              std::string::npos)
        << records[0].message;
  }
  // Only the bad field is skipped: the file's well-formed stop strings still count.
  {
    writeFile(folder / "generation_config.json", R"({"eos_token_id": "two", "stop": "###"})");
    std::vector<logging::LogRecord> records;
    logging::ScopedTestSink sink([&](const logging::LogRecord& r) { records.push_back(r); });
    auto context = load(folder);
    EXPECT_EQ(context.configuration.eosTokenIds, (std::set<std::int64_t>{3}));
    EXPECT_EQ(context.configuration.stopStrings, (std::set<std::string>{"###"}));
    EXPECT_EQ(records.size(), 1u);
  }
  // A missing file is no reason to warn.
  fs::remove(folder / "generation_config.json");
  std::vector<logging::LogRecord> records;
  logging::ScopedTestSink sink([&](const logging::LogRecord& r) { records.push_back(r); });
  // The loaded context is not needed; the test looks only at what was logged meanwhile.
  load(folder);
  EXPECT_TRUE(records.empty());
}

TEST(LLMModelFactoryTest, ConventionsTheConfigurationNamesAreKept) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-qwen3");
  const ReasoningConfig own{.startDelimiter = "<r>", .endDelimiter = "</r>"};
  // The caller's tool-call format and reasoning delimiters must win over whatever the model or its
  // folder would supply.
  auto context = LLMModelFactory::shared()->_load(
      resolved(folder, {.toolCallFormat = ToolCallFormat::json, .reasoningConfig = own}), kLoader,
      {});
  EXPECT_EQ(context.configuration.toolCallFormat, ToolCallFormat::json);
  EXPECT_EQ(context.configuration.reasoningConfig, own);
}

TEST(LLMModelFactoryTest, TheToolCallFormatIsDetectedFromTheTokenizerFolder) {
  test_support::TempFolder root;
  auto context =
      load(writeModelFolder(root, "tiny-llama", "{{ messages[0].content }}[TOOL_CALLS]"));
  // The marker in the chat template outweighs the model type: this is a llama model, yet the
  // format becomes mistral.
  EXPECT_EQ(context.configuration.toolCallFormat, ToolCallFormat::mistral);
  // Without a signature in the folder the model's own format holds: a "llama" type with the
  // Llama 3 rotary scaling speaks llama3, Qwen2 names none.
  test_support::TempFolder plain;
  EXPECT_EQ(load(writeModelFolder(plain, "tiny-llama")).configuration.toolCallFormat,
            ToolCallFormat::llama3);
  EXPECT_FALSE(load(writeModelFolder(plain, "tiny-qwen2")).configuration.toolCallFormat);
}

TEST(LLMModelFactoryTest, ASeparateTokenizerFolderBecomesTheTokenizerSource) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama");
  const auto tokenizer = root.path() / "tokenizer";
  fs::create_directories(tokenizer);
  // The files are moved, not copied, so the model folder is left without a tokenizer and the load
  // can succeed only by reading the other folder.
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"}) {
    fs::rename(folder / file, tokenizer / file);
  }
  auto context = LLMModelFactory::shared()->_load(
      ResolvedModelConfiguration(folder, tokenizer, "x"), kLoader, {});
  ASSERT_TRUE(context.configuration.tokenizerSource());
  // The recorded source is the tokenizer folder and not the model folder.
  EXPECT_EQ(context.configuration.tokenizerSource(), TokenizerSource::directory(tokenizer));
}

TEST(LLMModelFactoryTest, AWeightFailureIsReportedEvenWhenTheTokenizerFailsToo) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama");
  // Both halves of the load are broken at once: the weights are not readable and the tokenizer
  // file is gone. The weight error has to be the one that reaches the caller, whichever half fails
  // first.
  writeFile(folder / "model.safetensors", "not a safetensors file");
  fs::remove(folder / "tokenizer.json");
  const auto error = loadError(folder);
  // Looks for a word of the weight error instead of the whole message, whose wording is not fixed
  // here.
  EXPECT_NE(error.find("safetensors"), std::string::npos) << error;
}

TEST(LLMModelFactoryTest, LlamaProbesItsChatTemplateForSystemMessages) {
  test_support::TempFolder root;
  auto strict = load(writeModelFolder(root, "tiny-llama", kNoSystemTemplate));
  auto processor = std::dynamic_pointer_cast<const LLMUserInputProcessor>(strict.processor);
  // The generator is chosen while loading, from how the template reacts to a system message, so no
  // request has to fail first.
  EXPECT_NE(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(processor->messageGenerator),
            nullptr);
  // The system message is dropped instead of failing the template.
  auto input = strict.processor->prepare(
      UserInput::fromChat({Chat::Message::system("be brief"), Chat::Message::user("hello world")}));
  // Just the ids of "hello world" remain, with nothing from "be brief" in front of them.
  EXPECT_EQ(test_support::indexValues(input.text.tokens), (std::vector<std::uint32_t>{0, 1}));

  test_support::TempFolder other;
  // This template accepts any role, so the same model type must get the default generator. The
  // choice thus depends on the template and not on the type.
  auto open = load(writeModelFolder(other, "tiny-llama", "{{ messages[0].content }}"));
  processor = std::dynamic_pointer_cast<const LLMUserInputProcessor>(open.processor);
  EXPECT_EQ(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(processor->messageGenerator),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const DefaultMessageGenerator>(processor->messageGenerator),
            nullptr);
}

TEST(LLMModelFactoryTest, TheFactoryRegistryFindsTheSharedFactory) {
  EXPECT_EQ(TrampolineModelFactory::modelFactory(), TrampolineModelFactory::modelFactory());
  EXPECT_EQ(TrampolineModelFactory::modelFactory(), LLMModelFactory::shared());
  // The lookup by name returns a callable, not a factory; calling it must give the same shared
  // instance as the direct way.
  auto trampoline = ModelFactoryTrampolines::lookup("VantrelLLM.TrampolineModelFactory");
  ASSERT_TRUE(trampoline);
  EXPECT_EQ(trampoline(), LLMModelFactory::shared());
  test_support::TempFolder root;
  // No factory is named here, so the registry has to find the text-model factory by itself for the
  // load to work.
  auto container = loadModelContainer(writeModelFolder(root, "tiny-qwen2"), kLoader);
  EXPECT_EQ(container->configuration().name(), "org/tiny-qwen2");
}

TEST(LLMModelFactoryTest, LoRAMetadataComesFromTheConfigurationAlone) {
  // The text of config.json is the only input, so the layer count and default keys are available
  // without loading weights.
  auto metadata =
      LLMModelFactory::shared()->loraMetadata(readText(tinyFolder("tiny-llama") / "config.json"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->layerCount, 2);
  EXPECT_EQ(metadata->defaultKeys.size(), 7u);
}

}  // namespace
