/*
 * These tests pin down how a model configuration, named by a repository or a directory, becomes a
 * resolved one with local paths. They cover the defaults, the display name, the directories and
 * their errors, the settings carried over by resolved(), and equality. A recurring rule is that an
 * absent optional differs from an empty or default value, which shows in the stop strings and in
 * the tokenizer revision.
 */
#include "VantrelCommon/load/ModelConfiguration.h"

#include <gtest/gtest.h>

using namespace VantrelCommon;

namespace {

TEST(ModelConfigurationTest, RepositoryConfigurationWithNothingElseTakesTheDefaults) {
  auto c = ModelConfiguration::fromId("org/model");
  // An assertion, because the pointer is dereferenced on the next line.
  ASSERT_NE(c.id.repository(), nullptr);
  EXPECT_EQ(c.id.repository()->revision, "main");
  // No tokenizer source means that the tokenizer is looked for beside the model.
  EXPECT_EQ(c.tokenizerSource(), std::nullopt);
  EXPECT_EQ(c.defaultPrompt, "");
  EXPECT_TRUE(c.extraEOSTokens.empty());
  // Absent, not an empty set: the difference decides whether extraEOSTokens serve as stop strings.
  EXPECT_EQ(c.stopStrings, std::nullopt);
  EXPECT_TRUE(c.eosTokenIds.empty());
  EXPECT_EQ(c.toolCallFormat, std::nullopt);
  EXPECT_EQ(c.reasoningConfig, std::nullopt);
  EXPECT_EQ(c.messageGenerator, nullptr);
  EXPECT_EQ(c.weightFileSelection, WeightFileSelection::automatic);
}

TEST(ModelConfigurationTest, NamesOfRepositoriesAndDirectories) {
  // The revision does not become part of the name.
  EXPECT_EQ(ModelConfiguration::fromId("org/model", "v2").name(), "org/model");
  // For a directory the name is its last two path components.
  EXPECT_EQ(ModelConfiguration::fromDirectory("/models/org/model").name(), "org/model");
  // With a trailing slash std::filesystem gives an empty last component, so taking the last two
  // unchanged would lose "org".
  EXPECT_EQ(ModelConfiguration::fromDirectory("/models/org/model/").name(), "org/model");
  EXPECT_EQ(ModelConfiguration::fromDirectory("relative/org/model").name(), "org/model");
}

TEST(ModelConfigurationTest, EffectiveStopStringsFallBackToExtraEndTokensOnlyWhenAbsent) {
  // stopStrings is left unset here, so the extra end tokens take its place.
  auto c = ModelConfiguration::fromId("org/model", "main", {.extraEOSTokens = {"<a>", "<b>"}});
  EXPECT_EQ(c.effectiveStopStrings(), (std::set<std::string>{"<a>", "<b>"}));
  EXPECT_EQ(c.resolved("/m", "/t").effectiveStopStrings(), (std::set<std::string>{"<a>", "<b>"}));

  // A set that is present but empty is an explicit choice of no stop strings. The extra tokens are
  // still there but are no longer used, before or after resolving.
  c.stopStrings = std::set<std::string>{};
  EXPECT_TRUE(c.effectiveStopStrings().empty());
  EXPECT_TRUE(c.resolved("/m", "/t").effectiveStopStrings().empty());
}

TEST(ModelConfigurationTest, DirectoriesAndTheirErrors) {
  auto directory = ModelConfiguration::fromDirectory("/models/org/model");
  EXPECT_EQ(directory.modelDirectory(), "/models/org/model");
  // Without a tokenizer source the model directory serves for both.
  EXPECT_EQ(directory.tokenizerDirectory(), "/models/org/model");

  auto withTokenizerDirectory = ModelConfiguration::fromDirectory(
      "/models/org/model", {}, TokenizerSource::directory("/tok"));
  EXPECT_EQ(withTokenizerDirectory.tokenizerDirectory(), "/tok");

  // The model is local but its tokenizer is named by a repository, which has no path until it has
  // been resolved.
  auto withTokenizerRepository = ModelConfiguration::fromDirectory(
      "/models/org/model", {}, TokenizerSource::id("org/tokenizer"));
  try {
    withTokenizerRepository.tokenizerDirectory();
    FAIL() << "expected DirectoryError";
  } catch (const ModelConfiguration::DirectoryError& e) {
    // The error is compared as a value, so both its kind and the repository it names count.
    EXPECT_EQ(e, ModelConfiguration::DirectoryError::unresolvedTokenizerDirectory("org/tokenizer"));
    EXPECT_STREQ(e.what(),
                 "Tokenizer source 'org/tokenizer' has not been resolved to a local directory.");
  }

  auto repository = ModelConfiguration::fromId("org/model");
  // Both getters run through one pointer to member. With no tokenizer source the tokenizer
  // directory falls back to the model's, so both report the unresolved model.
  for (auto get : {&ModelConfiguration::modelDirectory, &ModelConfiguration::tokenizerDirectory}) {
    try {
      (repository.*get)();
      FAIL() << "expected DirectoryError";
    } catch (const ModelConfiguration::DirectoryError& e) {
      EXPECT_EQ(e.kind(), ModelConfiguration::DirectoryError::Kind::unresolvedModelDirectory);
      EXPECT_STREQ(e.what(),
                   "Model configuration 'org/model' has not been resolved to a local directory.");
    }
  }
}

TEST(ModelConfigurationTest, ResolvedCopiesEverySettingAndKeepsTheRepositoryName) {
  auto c =
      ModelConfiguration::fromId("org/model", "main",
                                 {.defaultPrompt = "hi",
                                  .extraEOSTokens = {"<|im_end|>"},
                                  .eosTokenIds = {2, 7},
                                  .toolCallFormat = ToolCallFormat::llama3,
                                  .reasoningConfig = ReasoningConfig{.startDelimiter = "<think>",
                                                                     .endDelimiter = "</think>"}});
  // Set to something other than the default automatic, so that a setting dropped by resolved()
  // would show.
  c.weightFileSelection = WeightFileSelection::allFilesPresent;
  auto r = c.resolved("/models/x", "/tokenizers/y");
  EXPECT_EQ(r.modelDirectory, "/models/x");
  EXPECT_EQ(r.tokenizerDirectory, "/tokenizers/y");
  // The name still comes from the repository; taken from the new path it would be "models/x".
  EXPECT_EQ(r.name, "org/model");
  EXPECT_EQ(r.defaultPrompt, "hi");
  EXPECT_EQ(r.extraEOSTokens, (std::set<std::string>{"<|im_end|>"}));
  // stopStrings was never set, so the fallback to the extra end tokens still works after
  // resolving.
  EXPECT_EQ(r.effectiveStopStrings(), (std::set<std::string>{"<|im_end|>"}));
  EXPECT_EQ(r.eosTokenIds, (std::set<std::int64_t>{2, 7}));
  EXPECT_EQ(r.toolCallFormat, ToolCallFormat::llama3);
  EXPECT_EQ(r.reasoningConfig, c.reasoningConfig);
  EXPECT_EQ(r.weightFileSelection, WeightFileSelection::allFilesPresent);
}

TEST(ModelConfigurationTest, EqualityFieldByField) {
  auto base = ModelConfiguration::fromId("org/model");
  EXPECT_EQ(base, ModelConfiguration::fromId("org/model"));
  EXPECT_NE(base, ModelConfiguration::fromId("org/model", "v2"));
  // Both are named "a/b", yet a directory and a repository never compare equal.
  EXPECT_NE(ModelConfiguration::fromDirectory("/a/b"), ModelConfiguration::fromId("a/b"));

  // Base has no extra end tokens, so both configurations yield no stop strings, but absent and
  // empty still count as different.
  auto withEmptyStops = base;
  withEmptyStops.stopStrings = std::set<std::string>{};
  EXPECT_NE(base, withEmptyStops);

  auto withSelection = base;
  withSelection.weightFileSelection = WeightFileSelection::allFilesPresent;
  EXPECT_NE(base, withSelection);

  // A tokenizer source alone makes two configurations of the same model differ.
  EXPECT_NE(base,
            ModelConfiguration::fromId("org/model", "main", {}, TokenizerSource::id("org/t")));
}

TEST(TokenizerSourceTest, RevisionAbsentDiffersFromMain) {
  // The absent revision is kept as absent and not filled in with "main", unlike the revision of
  // ModelConfiguration::fromId.
  EXPECT_NE(TokenizerSource::id("org/t"), TokenizerSource::id("org/t", "main"));
  EXPECT_EQ(TokenizerSource::id("org/t"), TokenizerSource::id("org/t"));
  EXPECT_EQ(TokenizerSource::directory("/a/b"), TokenizerSource::directory("/a/b"));
  // The text is the same, but a path and a repository id are different kinds of source.
  EXPECT_NE(TokenizerSource::directory("/a/b"), TokenizerSource::id("/a/b"));
}

TEST(ResolvedModelConfigurationTest, BareDirectory) {
  // A single path serves as model and tokenizer directory, and the name comes from its last two
  // components.
  ResolvedModelConfiguration r(std::filesystem::path("/a/b/c"));
  EXPECT_EQ(r.name, "b/c");
  EXPECT_EQ(r.modelDirectory, "/a/b/c");
  EXPECT_EQ(r.tokenizerDirectory, "/a/b/c");
  EXPECT_EQ(r.defaultPrompt, "");
  EXPECT_TRUE(r.extraEOSTokens.empty());
  EXPECT_TRUE(r.effectiveStopStrings().empty());
  EXPECT_TRUE(r.eosTokenIds.empty());
  EXPECT_EQ(r.toolCallFormat, std::nullopt);
  EXPECT_EQ(r.reasoningConfig, std::nullopt);
  EXPECT_EQ(r.messageGenerator, nullptr);
  EXPECT_EQ(r.weightFileSelection, WeightFileSelection::automatic);
}

TEST(ResolvedModelConfigurationTest, StopStringsFallBackToExtraEndTokensOnlyWhenAbsent) {
  ResolvedModelConfiguration fallback("/m", "/t", "m", {.extraEOSTokens = {"<|im_end|>"}});
  EXPECT_EQ(fallback.effectiveStopStrings(), (std::set<std::string>{"<|im_end|>"}));
  // The empty set overrides the extra end token, the same rule as for the unresolved
  // configuration.
  ResolvedModelConfiguration empty(
      "/m", "/t", "m", {.extraEOSTokens = {"<|im_end|>"}, .stopStrings = std::set<std::string>{}});
  EXPECT_TRUE(empty.effectiveStopStrings().empty());
}

}  // namespace
