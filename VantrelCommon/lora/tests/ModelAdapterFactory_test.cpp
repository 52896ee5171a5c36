/*
 * Checks how an adapter folder becomes an adapter: a registry maps a type name to a function that
 * builds from a folder, and the factory finds the folder, either given directly or fetched through
 * a downloader. Small folders with a configuration and one tensor are enough for this. A recording
 * downloader shows whether and with what arguments a fetch took place.
 */
#include "VantrelCommon/lora/ModelAdapterFactory.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <fstream>
#include <string>
#include <vector>

#include "VantrelCommon/lora/LoRAContainer.h"
#include "json/DecodingError.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;

// Writes a minimal adapter folder. The type goes into the JSON text as it is, so it must need no
// escaping. A second call with the same folder overwrites the first one's files.
void writeAdapter(const std::filesystem::path& folder, const std::string& type) {
  std::ofstream(folder / "adapter_config.json")
      << R"({"num_layers": 2, "fine_tune_type": ")" + type +
             R"(", "lora_parameters": {"rank": 4, "scale": 1}})";
  mx::save_safetensors((folder / "adapters.safetensors").string(),
                       {{"layers.0.q.lora_a", mx::zeros({2, 4})}});
}

// Stands in for a remote repository by handing back a local folder. The log is mutable because
// fetch is const.
class FolderDownloader : public Downloader {
 public:
  explicit FolderDownloader(std::filesystem::path folder) : folder(std::move(folder)) {}
  std::filesystem::path fetch(const std::string& id, const std::optional<std::string>& revision,
                              const std::vector<std::string>& patterns, bool useLatest,
                              const DownloadProgressHandler&, std::stop_token) const override {
    // One entry per call, holding id, revision, the latest flag and the patterns, as in
    // "org/adapter@v2 latest *.safetensors".
    calls.push_back(id + "@" + revision.value_or("") + (useLatest ? " latest" : ""));
    for (const auto& p : patterns) calls.back() += " " + p;
    return folder;
  }
  std::filesystem::path folder;
  mutable std::vector<std::string> calls;
};

// The cast is to a reference, so an adapter of another class throws std::bad_cast and fails the
// test.
LoRAConfiguration::FineTuneType typeOf(const std::shared_ptr<ModelAdapter>& adapter) {
  return dynamic_cast<LoRAContainer&>(*adapter).configuration.fineTuneType;
}

TEST(ModelAdapterFactoryTest, TypeNamesAreExactAndRegistrationsReplace) {
  test_support::TempFolder folder;
  writeAdapter(folder.path(), "dora");
  auto& shared = *ModelAdapterFactory::shared().registry;
  try {
    // Type names are case-sensitive: "lora" is registered while "LoRA" is refused, and the error
    // carries the name as it was asked for.
    shared.createAdapter(folder.path(), "LoRA");
    FAIL();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
    EXPECT_EQ(e.payload(), "LoRA");
  }
  // The requested name selects the building function, but the fine-tune type comes from the
  // folder's configuration, which says dora.
  EXPECT_EQ(typeOf(shared.createAdapter(folder.path(), "lora")),
            LoRAConfiguration::FineTuneType::dora);

  ModelAdapterTypeRegistry registry;
  int made = 0;
  registry.registerAdapterType("mine", [&](const std::filesystem::path& d) {
    ++made;
    return std::make_shared<LoRAContainer>(LoRAContainer::from(d));
  });
  // The registry lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // registry is declared before the factory and therefore outlives it.
  ModelAdapterFactory factory(
      std::shared_ptr<ModelAdapterTypeRegistry>(&registry, [](ModelAdapterTypeRegistry*) {}));
  writeAdapter(folder.path(), "mine");
  FolderDownloader unused(folder.path());
  EXPECT_THROW(factory.load(unused, ModelConfiguration::fromDirectory(folder.path()), false, {}),
               json::DecodingError);  // "mine" is no fine-tune type of the container
  // The counter rises before the container is built, so 1 proves that the registered function was
  // found and called although the load then failed.
  EXPECT_EQ(made, 1);
  EXPECT_TRUE(unused.calls.empty());
}

TEST(ModelAdapterFactoryTest, RepositoriesComeThroughTheDownloaderAndDirectoriesDoNot) {
  test_support::TempFolder folder;
  writeAdapter(folder.path(), "dora");
  FolderDownloader downloader(folder.path());
  auto& factory = ModelAdapterFactory::shared();
  auto adapter =
      factory.load(downloader, ModelConfiguration::fromId("org/adapter", "v2"), true, {});
  EXPECT_EQ(typeOf(adapter), LoRAConfiguration::FineTuneType::dora);
  EXPECT_EQ(downloader.calls,
            (std::vector<std::string>{"org/adapter@v2 latest *.safetensors *.json *.jinja"}));
  factory.load(downloader, ModelConfiguration::fromDirectory(folder.path()), false, {});
  // Still the one entry from the repository load: a directory is read in place without a fetch.
  EXPECT_EQ(downloader.calls.size(), 1u);

  // A PEFT folder names no fine-tune type.
  std::ofstream(folder.path() / "adapter_config.json")
      << R"({"peft_type": "LORA", "r": 4, "lora_alpha": 8, "target_modules": []})";
  EXPECT_THROW(
      factory.load(downloader, ModelConfiguration::fromDirectory(folder.path()), false, {}),
      json::DecodingError);
}

}  // namespace
