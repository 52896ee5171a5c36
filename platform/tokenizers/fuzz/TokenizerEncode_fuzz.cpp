// libFuzzer target for the tokenizers' encoding of model input text: the first byte picks a
// tokenizer (the test fixtures' small folders of every model type, and the real SmolLM2 folder
// when setup made it) and whether special tokens are added; the rest is the text, which may be
// ill-formed UTF-8. Encoding and decoding must not crash or hang, and every id encoding gives
// must have a token.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TestPaths.h"
#include "runtime/Fatal.h"
#include "tokenizers/Tokenizer.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> folders() {
  std::vector<fs::path> found;
  const fs::path fixtures = fs::path(kSourceDir) / "platform/tokenizers/tests/fixtures";
  for (const char* name : {"bpe_suffix", "bytelevel_split", "sentencepiece_unigram", "unigram",
                           "wordlevel", "wordpiece"}) {
    found.push_back(fixtures / name);
  }
  if (fs::exists(fs::path(kModelFixtureDir) / "tokenizer.json")) found.push_back(kModelFixtureDir);
  return found;
}

// Each tokenizer is loaded once, when first picked.
const tokenizers::Tokenizer& tokenizer(std::size_t index) {
  static const auto paths = folders();
  static std::map<std::size_t, tokenizers::Tokenizer> loaded;
  const auto at = index % paths.size();
  auto found = loaded.find(at);
  if (found == loaded.end()) {
    found = loaded.emplace(at, tokenizers::Tokenizer::fromFolder(paths[at])).first;
  }
  return found->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& t = tokenizer(data[0] & 0x7F);
  const bool addSpecialTokens = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto ids = t.encode(text, addSpecialTokens);
  for (const auto id : ids) {
    if (!t.idToToken(id)) runtime::fatal("encoding gave an id without a token");
  }
  (void)t.decode(ids);
  (void)t.decode(ids, true);
  return 0;
}
