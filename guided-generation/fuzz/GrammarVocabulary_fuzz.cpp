// libFuzzer target for a model's vocabulary on its way into the grammar engine: every input is a
// tokenizer.json, loaded leniently by the tokenizer library, read by extractForGrammar (which
// never fails) and given to the grammar engine, which compiles a small schema over it and walks
// its first masks. A folder the library refuses and a vocabulary the grammar engine refuses end
// with their errors; a crash, an abort or a hang is a fault. Seeds: the tokenizer test
// fixtures' folders and cut-down real vocabularies (make_vocabulary_seeds.py).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/TokenizerBridge.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/GrammarError.h"
#include "guided-generation/GrammarTokenizer.h"
#include "guided-generation/TokenizerVocabExtractor.h"
#include "test-support/TempFolder.h"

using namespace GuidedGeneration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::ProcessTempFolder folder;
  {
    std::ofstream out(folder.path() / "tokenizer.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::shared_ptr<const VantrelCommon::Tokenizer> host;
  try {
    host = std::make_shared<engine::TokenizerBridge>(
        tokenizers::Tokenizer::fromFolder(folder.path(), false));
  } catch (const std::exception&) {
    return 0;
  }
  const auto vocab = TokenizerVocabExtractor::extractForGrammar(*host);
  std::vector<std::int64_t> stops;
  if (const auto eos = host->eosToken()) {
    if (const auto id = host->convertTokenToId(*eos)) stops.push_back(*id);
  }
  if (stops.empty() && !vocab.vocab.empty()) stops.push_back(0);
  static const GrammarCompileLimits limits{.compileBudget = std::chrono::milliseconds(2000)};
  try {
    const auto grammar = std::make_shared<GrammarTokenizer>(vocab, stops);
    auto constraint = GrammarConstraint::fromJSONSchema(
        grammar, R"({"type": "object", "properties": {"a": {"type": "string"}}})", true, host,
        limits);
    for (int step = 0; step < 4; ++step) {
      const auto mask = constraint->computeMask();
      if (mask.isTerminated) break;
      std::optional<std::int32_t> allowed;
      for (std::int32_t id = 0; id < constraint->vocabSize() && !allowed; ++id) {
        if ((mask.mask[id / 32] >> (id % 32)) & 1) allowed = id;
      }
      if (!allowed || constraint->commitToken(*allowed).isTerminated) break;
    }
  } catch (const GrammarError&) {
  }
  return 0;
}
