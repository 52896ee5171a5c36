// Client schemas: the completion reserve's reader and the grammar compilation with its bounds,
// then a short walk of the matcher through the compiled grammar. Nothing a schema holds may crash
// the process; a refused schema is a GrammarError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guided-generation/CompletionReserve.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/GrammarError.h"

namespace {

using namespace GuidedGeneration;

// Every printable ASCII character and a few JSON pieces, "<eos>" at id 0; encoding takes the
// longest piece at each position.
class ToyTokenizer : public VantrelCommon::Tokenizer {
 public:
  ToyTokenizer() {
    tokens_.push_back("<eos>");
    for (char c = ' '; c <= '~'; ++c) tokens_.emplace_back(1, c);
    for (const char* piece : {"{\"", "\":", "\",", "\"}", "true", "false", "null", "  ", "\n"}) {
      tokens_.emplace_back(piece);
    }
  }
  std::vector<std::int64_t> encode(std::string_view text, bool) const override {
    std::vector<std::int64_t> ids;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t best = 0, bestLength = 0;
      for (std::size_t id = 1; id < tokens_.size(); ++id) {
        if (tokens_[id].size() > bestLength && text.substr(at).starts_with(tokens_[id])) {
          best = id;
          bestLength = tokens_[id].size();
        }
      }
      if (bestLength == 0) {
        ++at;
        continue;
      }
      ids.push_back(static_cast<std::int64_t>(best));
      at += bestLength;
    }
    return ids;
  }
  std::string decode(std::span<const std::int64_t> ids, bool skipSpecialTokens) const override {
    std::string text;
    for (std::int64_t id : ids) {
      if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size()) continue;
      if (id == 0 && skipSpecialTokens) continue;
      text += tokens_[id];
    }
    return text;
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    for (std::size_t id = 0; id < tokens_.size(); ++id) {
      if (tokens_[id] == token) return static_cast<std::int64_t>(id);
    }
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size()) return std::nullopt;
    return tokens_[id];
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return "<eos>"; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>&,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>&,
      const std::optional<nlohmann::ordered_json>&) const override {
    throw VantrelCommon::TokenizerError::missingChatTemplate();
  }

 private:
  std::vector<std::string> tokens_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto host = std::make_shared<ToyTokenizer>();
  static const auto grammar = [] {
    const std::int64_t stops[] = {0};
    return std::make_shared<GrammarTokenizer>(TokenizerVocabExtractor::extractForGrammar(*host),
                                              stops);
  }();
  // Slow compilations are given up well before libFuzzer's own timeout.
  static const GrammarCompileLimits limits{.compileBudget = std::chrono::milliseconds(2000)};

  const std::string_view schema(reinterpret_cast<const char*>(data), size);
  CompletionReserve::estimate(schema, *host, 64);
  try {
    auto constraint = GrammarConstraint::fromJSONSchema(grammar, schema, true, host, limits);
    // The input's own bytes choose among the allowed tokens.
    for (std::size_t step = 0; step < 64; ++step) {
      const auto mask = constraint->computeMask();
      if (mask.isTerminated) break;
      std::vector<std::int32_t> allowed;
      for (std::int32_t id = 0; id < constraint->vocabSize(); ++id) {
        if ((mask.mask[id / 32] >> (id % 32)) & 1) allowed.push_back(id);
      }
      if (allowed.empty()) break;
      const std::int32_t next = allowed[size == 0 ? 0 : data[step % size] % allowed.size()];
      if (constraint->commitToken(next).isTerminated) break;
    }
  } catch (const GrammarError&) {
  }
  return 0;
}
