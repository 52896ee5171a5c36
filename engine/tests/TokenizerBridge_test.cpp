// The bridge and the loader over tokenizer folders made from the real model's tokenizer.
#include "engine/TokenizerBridge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TestPaths.h"
#include "engine/TransformersTokenizerLoader.h"
#include "test-support/TempFolder.h"
#include "tokenizers/TokenizerError.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using VantrelCommon::MessageDictionary;
using VantrelCommon::TokenizerError;

// A `std::filesystem::path`, so tests can append file names with `/`.
const fs::path kModel = kModelFixtureDir;

// Gives each test its own temporary folder, in which the tokenizer is the real one and the
// configuration is whatever the test writes.
class TokenizerBridgeTest : public ::testing::Test {
 protected:
  // `GTEST_SKIP` returns from here, so without the model neither the link nor the test body is
  // attempted.
  void SetUp() override {
    if (!fs::exists(kModel / "tokenizer.json"))
      GTEST_SKIP() << "the model folder of setup is not at " << kModel;
    fs::create_symlink(kModel / "tokenizer.json", folder.path() / "tokenizer.json");
  }
  // The configuration must be on disk before the load, as the loader is given only the folder.
  std::shared_ptr<const VantrelCommon::Tokenizer> load(const std::string& configuration) {
    folder.write("tokenizer_config.json", configuration);
    return TransformersTokenizerLoader().load(folder.path());
  }

  test_support::TempFolder folder;
};

// Loads one folder through both the bridge and the library and compares their answers, so no token
// ids of the model have to be written down here.
TEST_F(TokenizerBridgeTest, EveryOperationAnswersAsTheLibrary) {
  const auto bridge = load(R"({"bos_token": "<|im_start|>", "eos_token": "<|im_end|>",
      "unk_token": "<|endoftext|>", "chat_template": "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}{{ extra }}"})");
  const auto library = tokenizers::Tokenizer::fromFolder(folder.path());
  const VantrelCommon::Tokenizer& t = *bridge;
  const std::string text = "Hello, world! <|im_end|>";
  EXPECT_EQ(t.encode(text, true), library.encode(text, true));
  const auto ids = library.encode(text, false);
  EXPECT_EQ(t.decode(ids, false), library.decode(ids, false));
  EXPECT_EQ(t.decode(ids, true), library.decode(ids, true));
  EXPECT_EQ(t.convertTokenToId("<|im_end|>"), library.tokenToId("<|im_end|>"));
  EXPECT_EQ(t.convertIdToToken(ids[0]), library.idToToken(ids[0]));
  EXPECT_EQ(t.convertTokenToId("no such token"), std::nullopt);
  // `1 << 30` is 1073741824, an id beyond the vocabulary: it must come back as nothing, not as an
  // error.
  EXPECT_EQ(t.convertIdToToken(1 << 30), std::nullopt);
  EXPECT_EQ(t.bosToken(), "<|im_start|>");
  EXPECT_EQ(t.eosToken(), "<|im_end|>");
  EXPECT_EQ(t.unknownToken(), "<|endoftext|>");

  // The template prints `extra` after its loop, so the text should be one user turn followed by
  // "!"; without the "!" the additional context would have been lost on the way.
  const std::vector<MessageDictionary> messages{{{"role", "user"}, {"content", "hi"}}};
  const nlohmann::ordered_json extra{{"extra", "!"}};
  EXPECT_EQ(
      t.applyChatTemplate(messages, std::nullopt, extra),
      library.applyChatTemplate(nlohmann::ordered_json::array({messages[0]}), nullptr, extra));
}

TEST_F(TokenizerBridgeTest, AbsentSpecialTokensAndTemplateAreReportedAsAbsent) {
  // An empty object is a valid configuration that names no special token and no template.
  const auto bridge = load("{}");
  const VantrelCommon::Tokenizer& t = *bridge;
  EXPECT_EQ(t.bosToken(), std::nullopt);
  EXPECT_EQ(t.eosToken(), std::nullopt);
  EXPECT_EQ(t.unknownToken(), std::nullopt);
  EXPECT_EQ(t.eosTokenId(), std::nullopt);
  // Only the bridge's own error type is caught: any other exception leaves the body, and
  // GoogleTest reports it as a failure.
  try {
    t.applyChatTemplate({{{"role", "user"}, {"content", "hi"}}});
    ADD_FAILURE() << "no error";
  } catch (const TokenizerError& error) {
    EXPECT_EQ(error.kind(), TokenizerError::Kind::missingChatTemplate);
  }
}

// Covers a configuration that is no JSON and a folder that does not exist; both must surface as
// the library's load error, not as the `TokenizerError` of the bridge.
TEST_F(TokenizerBridgeTest, LoadingIsStrictAndTheLibrarysErrorsPassUnchanged) {
  EXPECT_THROW(load("{ not json"), tokenizers::TokenizerLoadError);
  EXPECT_THROW(TransformersTokenizerLoader().load(folder.path() / "missing"),
               tokenizers::TokenizerLoadError);
}

}  // namespace
}  // namespace engine
