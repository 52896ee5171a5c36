// libFuzzer target for a request's prompts on their way into a model: the first byte of each
// input chooses one of the real folders of setup (SmolLM2 when even, Gemma 3 when odd), the rest
// is the system prompt, then after a NUL byte the user prompt (the system prompt is empty when
// there is no NUL). As the wire's decoder admits only UTF-8, the bytes are repaired to UTF-8
// first. chatInput renders them through the folder's chat template and tokenizer and checks the
// tokens against the model's vocabulary; a typed error is the expected refusal, an input it gives
// has tokens. A crash, an abort or a hang is a fault. A folder that setup has not made leaves its
// inputs unread. Seeds: prompts with the folders' own control tokens and template syntax.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TestPaths.h"
#include "VantrelCommon/load/ModelContext.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "engine/ChatInput.h"
#include "engine/TransformersTokenizerLoader.h"
#include "unicode/Unicode.h"

namespace {

namespace fs = std::filesystem;

// The real folders of setup, and their contexts, each loaded on first use; none for a folder
// that setup has not made.
constexpr const char* kFolders[] = {kModelFixtureDir, kGemmaFixtureDir};

const std::optional<VantrelCommon::ModelContext>& context(std::size_t which) {
  static std::optional<VantrelCommon::ModelContext> contexts[std::size(kFolders)];
  static bool loaded[std::size(kFolders)] = {};
  if (!loaded[which]) {
    loaded[which] = true;
    const fs::path folder = kFolders[which];
    if (fs::exists(folder / "config.json")) {
      const auto container = VantrelLLM::LLMModelFactory::shared()->loadContainer(
          folder, engine::TransformersTokenizerLoader());
      contexts[which] =
          container->perform([](VantrelCommon::ModelContext& context) { return context; });
    }
  }
  return contexts[which];
}

}  // namespace

// libFuzzer loads both folders before the first input: under the sanitizers a load takes longer
// than an input may.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (std::size_t which = 0; which < std::size(kFolders); ++which) context(which);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& model = context(data[0] % std::size(kFolders));
  if (!model) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto nul = rest.find('\0');
  const std::string system =
      nul == std::string_view::npos ? "" : unicode::repairUtf8(rest.substr(0, nul));
  const std::string user =
      unicode::repairUtf8(nul == std::string_view::npos ? rest : rest.substr(nul + 1));
  try {
    const auto input = engine::chatInput(*model, system, user);
    if (input.text.tokens.size() == 0) {
      std::fprintf(stderr, "a prompt gave no tokens\n");
      std::abort();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
