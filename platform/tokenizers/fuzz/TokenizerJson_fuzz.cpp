// Loads arbitrary tokenizer.json text, strictly and leniently, and encodes, decodes and looks up
// tokens with whatever loads. Failures must be the library's typed errors; anything else escaping,
// a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "TokenizerFolder.h"
#include "tokenizers/Tokenizer.h"

namespace {

void exercise(const tokenizers::Tokenizer& t) {
  for (const char* text :
       {"Hello world, it's 12 o'clock!", "  Zürich  🌦\n\tx\u0301 <s></s>[UNK]",
        "\xff\xfe broken \xe2\x82", ""}) {
    try {
      const auto ids = t.encode(text, true);
      (void)t.decode(ids, false);
      (void)t.decode(ids, true);
    } catch (const tokenizers::TokenizerError&) {
    }
  }
  std::vector<std::int64_t> ids;
  for (std::int64_t id = -2; id < 300; ++id) {
    ids.push_back(id);
    (void)t.idToToken(id);
  }
  (void)t.decode(ids);
  (void)t.tokenToId("<s>");
  (void)t.vocabularySize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tokenizers::fuzz::write("tokenizer.json",
                          std::string_view(reinterpret_cast<const char*>(data), size));
  for (const bool strict : {true, false}) {
    try {
      exercise(tokenizers::Tokenizer::fromFolder(tokenizers::fuzz::folder(), strict));
    } catch (const tokenizers::TokenizerError&) {
    }
  }
  return 0;
}
