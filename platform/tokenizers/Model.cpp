/*
 * Builds the tokenizer model named by the configuration and implements the two models that need no
 * merges or scores: greedy longest match and whole-word lookup. Both fill the vocabulary first,
 * since their unknown token is looked up in it, and both append ids to the caller's vector. The
 * type is taken from its field or, failing that, inferred from the other fields.
 */
#include "tokenizers/Model.h"

#include <nlohmann/json.hpp>

#include "tokenizers/ComponentConfig.h"
#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {
namespace {

void loadVocabMap(const nlohmann::json& vocab, Vocab& into, std::string_view what) {
  if (!vocab.is_object()) throw TokenizerLoadError(std::string(what) + " vocab is not an object");
  for (const auto& [token, id] : vocab.items()) {
    into.add(token, config::tokenId(id, std::string(what) + " vocab id of \"" + token + "\""));
  }
}

TokenId requireUnk(const Vocab& vocab, const std::string& unk, std::string_view what) {
  auto id = vocab.find(unk);
  if (!id) {
    throw TokenizerLoadError(std::string(what) + " unknown token \"" + unk +
                             "\" is not in the vocabulary");
  }
  return *id;
}

class WordPiece final : public Model {
 public:
  explicit WordPiece(const nlohmann::json& c) {
    loadVocabMap(config::require(c, "vocab", "WordPiece model"), vocab_, "WordPiece");
    prefix_ = config::stringOr(c, "continuing_subword_prefix", "##");
    maxChars_ = config::sizeOr(c, "max_input_chars_per_word", 100);
    unk_ = requireUnk(vocab_, config::stringOr(c, "unk_token", "[UNK]"), "WordPiece");
  }

  // Takes the longest vocabulary entry at each position. With "un" and "##do" known, "undo" is
  // tried as "undo", "und", "un", and then the rest as "##do".
  void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    std::size_t chars = 0;
    // The limit counts characters, not bytes.
    for (std::size_t at = 0; at < word.size(); ++chars) text::next(word, at);
    if (chars > maxChars_) {
      out.push_back(unk_);
      return;
    }
    const std::size_t mark = out.size();
    std::string candidate;
    std::size_t start = 0;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<TokenId> found;
      while (start < end) {
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(word.substr(start, end - start));
        if ((found = vocab_.find(candidate))) break;
        // Shortens the candidate by one whole character: after the one-byte step, continuation
        // bytes (10xxxxxx) are skipped back to the character's first byte. For "aé", end goes from
        // 3 to 1.
        --end;
        while (end > start && (static_cast<unsigned char>(word[end]) & 0xC0) == 0x80) --end;
      }
      if (!found) {
        // One part without a match makes the whole word unknown, so the pieces already added are
        // taken back. Ids of earlier words, before mark, stay.
        out.resize(mark);
        out.push_back(unk_);
        return;
      }
      out.push_back(*found);
      start = end;
    }
  }

 private:
  std::string prefix_;
  std::size_t maxChars_ = 100;
  TokenId unk_ = 0;
};

class WordLevel final : public Model {
 public:
  explicit WordLevel(const nlohmann::json& c) {
    loadVocabMap(config::require(c, "vocab", "WordLevel model"), vocab_, "WordLevel");
    // A missing unknown token does not fail the load; tokenize throws at the first word that needs
    // it.
    unk_ = vocab_.find(config::stringOr(c, "unk_token", "<unk>"));
  }

  void tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    if (auto id = vocab_.find(word)) {
      out.push_back(*id);
    } else if (unk_) {
      out.push_back(*unk_);
    } else {
      throw TokenizerError("WordLevel error: Missing [UNK] token from the vocabulary");
    }
  }

 private:
  std::optional<TokenId> unk_;
};

// Older files omit the type; the fields tell the model apart.
std::string inferType(const nlohmann::json& c) {
  // Merges are tested first because they settle the type whatever the vocabulary's form. An array
  // vocabulary comes next, and an object without other hints falls through to WordLevel.
  if (c.contains("merges")) return "BPE";
  if (auto it = c.find("vocab"); it != c.end() && it->is_array()) return "Unigram";
  if (c.contains("max_input_chars_per_word")) return "WordPiece";
  return "WordLevel";
}

}  // namespace

// Gives the BPE model access to the loader, which is local to this file.
void loadVocabObject(const nlohmann::json& vocab, Vocab& into, std::string_view what) {
  loadVocabMap(vocab, into, what);
}

std::unique_ptr<Model> makeWordPieceModel(const nlohmann::json& c) {
  return std::make_unique<WordPiece>(c);
}

std::unique_ptr<Model> makeWordLevelModel(const nlohmann::json& c) {
  return std::make_unique<WordLevel>(c);
}

std::unique_ptr<Model> makeModel(const nlohmann::json& c) {
  if (!c.is_object()) throw TokenizerLoadError("tokenizer.json has no model");
  std::string type;
  // A type that is not a string counts as missing and is inferred.
  if (auto it = c.find("type"); it != c.end() && it->is_string()) {
    type = it->get<std::string>();
  } else {
    type = inferType(c);
  }
  if (type == "BPE") return makeBpeModel(c);
  if (type == "WordPiece") return makeWordPieceModel(c);
  if (type == "Unigram") return makeUnigramModel(c);
  if (type == "WordLevel") return makeWordLevelModel(c);
  throw UnsupportedComponentError("Unsupported tokenizer model type \"" + type + "\"");
}

}  // namespace tokenizers
