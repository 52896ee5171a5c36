#pragma once

// A tokenizer over byte tokens (ids 0 to 255) and a list of multi-byte pieces (ids from 256 on):
// encoding takes the longest piece at each position, else the byte; decoding joins the bytes and
// shows every incomplete or invalid UTF-8 sequence as U+FFFD, as real byte-level tokenizers do.
// So delimiters can span several tokens and characters can be split between tokens.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "unicode/Unicode.h"

namespace test_support {

class PieceTokenizer : public VantrelCommon::Tokenizer {
 public:
  explicit PieceTokenizer(std::vector<std::string> pieces, std::optional<std::string> eos = {})
      : pieces_(std::move(pieces)), eos_(std::move(eos)) {}

  std::int64_t id(const std::string& piece) const {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (pieces_[i] == piece) return 256 + static_cast<std::int64_t>(i);
    }
    return static_cast<unsigned char>(piece.at(0));
  }
  int vocabularySize() const { return 256 + static_cast<int>(pieces_.size()); }

  std::vector<std::int64_t> encode(std::string_view text, bool) const override {
    std::vector<std::int64_t> ids;
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t best = 0;
      std::int64_t bestId = static_cast<unsigned char>(text[at]);
      for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const std::string& p = pieces_[i];
        if (p.size() > best && text.substr(at, p.size()) == p) {
          best = p.size();
          bestId = 256 + static_cast<std::int64_t>(i);
        }
      }
      ids.push_back(bestId);
      at += best == 0 ? 1 : best;
    }
    return ids;
  }
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string bytes;
    for (std::int64_t id : ids) bytes += text(id);
    return unicode::repairUtf8(bytes);
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (pieces_[i] == token) return 256 + static_cast<std::int64_t>(i);
    }
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override { return text(id); }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos_; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>&,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>&,
      const std::optional<nlohmann::ordered_json>&) const override {
    throw VantrelCommon::TokenizerError::missingChatTemplate();
  }

 private:
  std::string text(std::int64_t id) const {
    if (id >= 0 && id < 256) return std::string(1, static_cast<char>(id));
    if (id >= 256 && id < vocabularySize()) return pieces_[id - 256];
    return {};
  }

  std::vector<std::string> pieces_;
  std::optional<std::string> eos_;
};

}  // namespace test_support
