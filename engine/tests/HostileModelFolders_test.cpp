// Model folders made hostile on purpose from the real SmolLM2 folder, behind the service's real
// socket: each is refused with a typed failure before it can crash the service, hold its request
// slot or load wrong weights, and the service answers the next good request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/EngineService.h"
#include "support/ModelFolderVariant.h"

namespace engine {
namespace {

namespace fs = std::filesystem;
using service::OrletLLMFailure;
using testing::describe;
using testing::EngineService;
using testing::maxOutput;
using testing::ModelFolderVariant;
using testing::realModelFile;
using testing::request;

const std::string& kModel = testing::realModelFolder();

class HostileModelFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveRealModelFolder())
      GTEST_SKIP() << "the model folder of setup is not at " << kModel;
  }

  // The folder's load fails as unreadable, with a detail that holds the text.
  void expectUnreadable(const std::string& folder, const std::string& text) {
    const auto answer = service.call(request(folder, maxOutput(4)));
    ASSERT_TRUE(answer.failure) << describe(answer);
    ASSERT_TRUE(answer.failure->is<OrletLLMFailure::ModelUnreadable>()) << describe(answer);
    const auto& detail = answer.failure->get<OrletLLMFailure::ModelUnreadable>()->detail;
    EXPECT_NE(detail.find(text), std::string::npos) << detail;
  }

  void expectAGoodRequestAnswered() {
    const auto answer = service.call(request(kModel, maxOutput(8)));
    EXPECT_TRUE(answer.response ||
                (answer.failure && *answer.failure == OrletLLMFailure::outputIncomplete(8)))
        << describe(answer);
  }

  EngineService service;
};

// Settings the arithmetic cannot take: a group size of 0 would divide by zero inside the array
// framework, a rope_theta at or below zero makes every rotation NaN, and a negative context
// bounds no prompt.
TEST_F(HostileModelFolderTest, SettingsTheArithmeticCannotTakeAreRefused) {
  struct Case {
    const char* name;
    void (*change)(nlohmann::ordered_json&);
    const char* text;
  };
  const Case cases[] = {
      {"group size 0", [](auto& c) { c["quantization"]["group_size"] = 0; },
       "Invalid data at 'quantization'"},
      {"7 bits", [](auto& c) { c["quantization"]["bits"] = 7; }, "Invalid data at 'quantization'"},
      {"override of group size 0",
       [](auto& c) { c["quantization"]["model.embed_tokens"]["group_size"] = 0; },
       "Invalid data at 'quantization.model.embed_tokens'"},
      {"rope_theta 0", [](auto& c) { c["rope_theta"] = 0; }, "rope_theta"},
      {"negative rope_theta", [](auto& c) { c["rope_theta"] = -100000.0; }, "rope_theta"},
      // It would leave every prompt unbounded.
      {"negative max_position_embeddings", [](auto& c) { c["max_position_embeddings"] = -8192; },
       "max_position_embeddings must be at least 1, got -8192"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = realModelFile("config.json");
    c.change(configuration);
    const ModelFolderVariant variant({{"config.json", configuration}});
    expectUnreadable(variant.path(), c.text);
  }
  expectAGoodRequestAnswered();
}

// A copy of the real weights with one tensor's stored dtype changed to another of the same size.
void writeWithDtype(const fs::path& to, const std::string& key, const std::string& dtype) {
  std::ifstream in(fs::path(kModel) / "model.safetensors", std::ios::binary);
  std::uint64_t length = 0;
  in.read(reinterpret_cast<char*>(&length), 8);
  std::string header(length, '\0');
  in.read(header.data(), static_cast<std::streamsize>(length));
  auto entries = nlohmann::ordered_json::parse(header);
  ASSERT_TRUE(entries.contains(key));
  entries[key]["dtype"] = dtype;
  std::string changed = entries.dump();
  ASSERT_LE(changed.size(), header.size());
  changed.resize(header.size(), ' ');  // the same length, so the data stays where it is
  std::ofstream out(to, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&length), 8);
  out << changed << in.rdbuf();
}

TEST_F(HostileModelFolderTest, AWeightStoredAsIntegersOfTheSameSizeIsRefusedByName) {
  const ModelFolderVariant variant({});
  const fs::path weights = fs::path(variant.path()) / "model.safetensors";
  fs::remove(weights);
  writeWithDtype(weights, "model.norm.weight", "I32");
  expectUnreadable(variant.path(), "Mismatched parameter model.norm.weight type");
  expectAGoodRequestAnswered();
}

// A named pipe in place of a file would block the load in open() until somebody writes to it.
TEST_F(HostileModelFolderTest, ANamedPipeInPlaceOfAFileIsRefusedWithoutBlocking) {
  const std::pair<const char*, const char*> cases[] = {
      {"model.safetensors", "'model.safetensors': it is not a regular file"},
      {"config.json", "config.json is not a regular file"},
      // The tokenizer's loader looks for a regular file of that name.
      {"tokenizer.json", "No tokenizer.json in"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const ModelFolderVariant variant({});
    const fs::path file = fs::path(variant.path()) / name;
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    expectUnreadable(variant.path(), text);
  }
  expectAGoodRequestAnswered();
}

// A JSON file past its cap is refused before it is read: the document tree of one within the
// old caps took up to 18 times its size (a 200 MB configuration peaked at 3.7 GB).
TEST_F(HostileModelFolderTest, JSONFilesBeyondTheirCapsAreRefusedBeforeTheyAreRead) {
  const std::pair<const char*, std::uintmax_t> cases[] = {{"config.json", (32u << 20) + 1},
                                                          {"tokenizer.json", (64u << 20) + 1}};
  for (const auto& [name, size] : cases) {
    SCOPED_TRACE(name);
    const ModelFolderVariant variant({{name, realModelFile(name)}});
    // Sparse: the size is what the reader looks at first.
    fs::resize_file(fs::path(variant.path()) / name, size);
    expectUnreadable(variant.path(), "file too large (" + std::to_string(size) + " bytes");
  }
  expectAGoodRequestAnswered();
}

// A name that loops back on itself cannot even be looked at: the folder is there but cannot be
// read, and the failure says why instead of calling the file missing.
TEST_F(HostileModelFolderTest, ASymlinkLoopInPlaceOfAFileIsUnreadableWithItsReason) {
  for (const char* name : {"config.json", "tokenizer.json"}) {
    SCOPED_TRACE(name);
    const ModelFolderVariant variant({});
    const fs::path file = fs::path(variant.path()) / name;
    fs::remove(file);
    fs::create_symlink(name, file);
    expectUnreadable(variant.path(),
                     std::string(name) + " cannot be read: Too many levels of symbolic links");
  }
  expectAGoodRequestAnswered();
}

}  // namespace
}  // namespace engine
