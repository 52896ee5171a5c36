#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizers/Vocab.h"

namespace tokenizers {

// Turns one pre-tokenized word into token ids. Implementations are immutable after loading
// (caches are internally synchronized), so every method may be called from any thread.
class Model {
 public:
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<TokenId>& out) const = 0;
  const Vocab& vocab() const { return vocab_; }

 protected:
  Vocab vocab_;
};

// Builds the model of a tokenizer.json "model" entry (BPE, WordPiece, Unigram, WordLevel).
// Throws UnsupportedComponentError for another type, TokenizerLoadError for broken content.
std::unique_ptr<Model> makeModel(const nlohmann::json& config);

std::unique_ptr<Model> makeBpeModel(const nlohmann::json& config);
std::unique_ptr<Model> makeWordPieceModel(const nlohmann::json& config);
std::unique_ptr<Model> makeUnigramModel(const nlohmann::json& config);
std::unique_ptr<Model> makeWordLevelModel(const nlohmann::json& config);

// Fills `into` from a {"token": id, ...} object; `what` names the model in errors.
void loadVocabObject(const nlohmann::json& vocab, Vocab& into, std::string_view what);

}  // namespace tokenizers
