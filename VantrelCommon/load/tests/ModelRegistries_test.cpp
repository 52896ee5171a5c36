/*
 * Checks the registries that turn a type name into a built object and a model id into a
 * configuration. Creators made by maker() stamp their own name into the object they return and can
 * also log it, so the result tells which entry was chosen and the log tells which entries ran.
 * Failures are caught as ModelFactoryError and compared by kind, payload or text. The closing
 * tests use the registry of configurations, where a repeated name is treated differently at
 * construction and in a later registration.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/load/AbstractModelRegistry.h"
#include "VantrelCommon/load/ModelTypeRegistry.h"
#include "VantrelCommon/load/ProcessorTypeRegistry.h"

using namespace VantrelCommon;

namespace {

struct Made {
  std::string by;
};
using Registry = ModelTypeRegistry<Made>;

// The creator copies the name but keeps only the address of the log, so the vector has to outlive
// each call to the creator. With the default null pointer nothing is logged.
Registry::Creator maker(std::string name, std::vector<std::string>* calls = nullptr) {
  return [name, calls](const std::string&) {
    if (calls) calls->push_back(name);
    return std::make_shared<Made>(Made{name});
  };
}

void expectUnsupported(Registry& registry, const std::string& type) {
  try {
    registry.createModel("{}", type);
    // FAIL() records the failure and returns from this helper only, so the calling test goes on
    // with its next line. An exception of another type is not caught here and fails the test as a
    // whole.
    FAIL() << type;
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedModelType);
    EXPECT_EQ(e.payload(), type);
    EXPECT_EQ(std::string(e.what()), "Unsupported model type: " + type);
  }
}

TEST(ModelTypeRegistryTest, UnknownTypesAreUnsupportedWithoutCallingACreator) {
  std::vector<std::string> calls;
  Registry registry({{"llama", maker("llama", &calls)}});
  expectUnsupported(registry, "mystery");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(registry.createModel("{}", "llama")->by, "llama");
}

TEST(ModelTypeRegistryTest, ConditionalEntriesAreTriedInRegistrationOrder) {
  Registry registry;
  registry.registerModelType(
      "t", [](const std::string& c) { return c == "a"; }, maker("first"));
  registry.registerModelType(
      "t", [](const std::string&) { return true; }, maker("second"));
  registry.registerModelType(
      "t", [](const std::string&) { return true; }, maker("third"));
  EXPECT_EQ(registry.createModel("a", "t")->by, "first");
  // For "b" the first predicate declines and the next two accept, so the result shows that the
  // earlier of two accepting entries is taken.
  EXPECT_EQ(registry.createModel("b", "t")->by, "second");

  Registry rejecting;
  rejecting.registerModelType(
      "t", [](const std::string&) { return false; }, maker("never"));
  // A type whose predicates all decline gives the same error as an unknown type, while contains()
  // still reports it because it does not consult the predicates.
  expectUnsupported(rejecting, "t");
  EXPECT_TRUE(rejecting.contains("t"));
  EXPECT_FALSE(rejecting.contains("u"));
}

TEST(ModelTypeRegistryTest, AThrowingCreatorEndsTheSearch) {
  Registry registry;
  registry.registerModelType(
      "t", [](const std::string&) { return true; },
      [](const std::string&) -> std::shared_ptr<Made> {
        // This error has to reach the caller unchanged. If the search went on after it, the
        // "later" entry would build an object and the test would end in FAIL().
        throw ModelFactoryError::invalidConfiguration("bad head count");
      });
  registry.registerModelType(
      "t", [](const std::string&) { return true; }, maker("later"));
  try {
    registry.createModel("{}", "t");
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "Invalid model configuration: bad head count");
  }
}

TEST(ModelTypeRegistryTest, AnUnconditionalRegistrationReplacesEveryEntry) {
  std::vector<std::string> calls;
  Registry registry;
  registry.registerModelType(
      "t", [](const std::string&) { return true; }, maker("old", &calls));
  registry.registerModelType("t", maker("new", &calls));
  // Conditional entries appended after an unconditional one are never reached.
  registry.registerModelType(
      "t", [](const std::string&) { return true; }, maker("after", &calls));
  EXPECT_EQ(registry.createModel("{}", "t")->by, "new");
  // The log holds one name, so neither the replaced creator nor the appended one ran, not even
  // with its result thrown away.
  EXPECT_EQ(calls, (std::vector<std::string>{"new"}));
}

TEST(ProcessorTypeRegistryTest, UnknownProcessorTypes) {
  ProcessorTypeRegistry registry;
  try {
    registry.createModel("{}", "Qwen2VLProcessor", nullptr);
    FAIL();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedProcessorType);
    EXPECT_STREQ(e.what(), "Unsupported processor type: Qwen2VLProcessor");
  }
  int calls = 0;
  registry.registerProcessorType("p", [&](const std::string&, std::shared_ptr<const Tokenizer>) {
    ++calls;
    // A null processor is enough here, since the test counts how often the creator is called and
    // ignores what it returns.
    return std::shared_ptr<const UserInputProcessor>();
  });
  registry.createModel("{}", "p", nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(AbstractModelRegistryTest, LookupsAndRegistration) {
  AbstractModelRegistry empty;
  EXPECT_TRUE(empty.models().empty());
  // An id that was not registered gives a configuration built from the id itself. The lookup does
  // not store it, which the contains() check below confirms.
  auto fallback = empty.configuration("org/unknown");
  EXPECT_EQ(fallback, ModelConfiguration::fromId("org/unknown"));
  EXPECT_EQ(fallback.id.repository()->revision, "main");
  EXPECT_FALSE(empty.contains("org/unknown"));

  AbstractModelRegistry registry(
      {ModelConfiguration::fromId("org/a", "main", {.defaultPrompt = "a"}),
       ModelConfiguration::fromDirectory("/models/org/local")});
  EXPECT_TRUE(registry.contains("org/a"));
  // A directory is registered under the last two parts of its path, so "/models/org/local" is
  // found as "org/local".
  EXPECT_TRUE(registry.contains("org/local"));
  EXPECT_FALSE(registry.contains("ORG/A"));
  EXPECT_EQ(registry.configuration("org/a").defaultPrompt, "a");
  EXPECT_EQ(registry.configuration("org/local").id.directoryPath()->string(), "/models/org/local");

  registry.registerConfigurations(
      {ModelConfiguration::fromId("org/b", "main", {.defaultPrompt = "first"}),
       ModelConfiguration::fromId("org/b", "main", {.defaultPrompt = "second"})});
  EXPECT_EQ(registry.configuration("org/b").defaultPrompt, "second");
  // Both "org/b" entries share one slot and the later one wins, which leaves org/a, org/local and
  // org/b.
  EXPECT_EQ(registry.models().size(), 3u);
}

TEST(AbstractModelRegistryDeathTest, RepeatedNamesInTheInitialListStopTheProcess) {
  // The directory "/x/org/a" also gets the name "org/a" and so collides with the repository id.
  // The statement runs in a child process, and the last argument is a pattern that the child's
  // error output must match.
  EXPECT_DEATH(AbstractModelRegistry({ModelConfiguration::fromId("org/a"),
                                      ModelConfiguration::fromDirectory("/x/org/a")}),
               "org/a");
}

}  // namespace
