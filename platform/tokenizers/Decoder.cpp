/*
 * Turns token texts back into readable text through decoders that rewrite the token list in place.
 * The factory picks a decoder by the entry's type and reads its options; a sequence is built by
 * recursion and runs its steps in order on the same list, so each step sees what the previous one
 * left. Some decoders change the number of tokens, which matters to later steps that treat the
 * first or last token differently.
 */
#include "tokenizers/Decoder.h"

#include <nlohmann/json.hpp>

#include "tokenizers/ByteLevel.h"
#include "tokenizers/ComponentConfig.h"
#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"
#include "unicode/Unicode.h"

namespace tokenizers {
namespace {

// Replaces matches from left to right without rescanning the inserted text. An empty pattern
// returns at once because it would match at the same place forever.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t last = 0;
  for (std::size_t at; (at = s.find(from, last)) != std::string::npos; last = at + from.size()) {
    out.append(s, last, at - last);
    out.append(to);
  }
  // A match is never empty, so last is still 0 only if there was none, and s stays as it is.
  if (last == 0) return;
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// Collects the bytes of all tokens before making text, because one character may be split over
// tokens: the two bytes of "é" can come from two of them. The list always ends up with one
// element, even if it was empty.
class ByteLevelDecoder final : public Decoder {
 public:
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const std::string& token : tokens) {
      const std::size_t mark = bytes.size();
      bool mapped = true;
      for (std::size_t at = 0; at < token.size();) {
        auto b = bytelevel::byteOf(text::next(token, at));
        if (!b) {
          mapped = false;
          break;
        }
        bytes.push_back(static_cast<char>(*b));
      }
      // A token with a character outside the byte table stands for its own UTF-8.
      if (!mapped) {
        // Takes back the bytes already added for the characters before the unmapped one.
        bytes.resize(mark);
        bytes.append(token);
      }
    }
    tokens.assign(1, unicode::repairUtf8(bytes));
  }
};

class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(char32_t replacement, bool stripFirst)
      : replacement_(replacement), stripFirst_(stripFirst) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string out;
      const std::string& token = tokens[i];
      for (std::size_t at = 0; at < token.size();) {
        const std::size_t start = at;
        const char32_t c = text::next(token, at);
        if (c == replacement_) {
          // In the first token every replacement character is dropped, not just a leading one.
          // With "_" as replacement, "_a_b" becomes "ab" there and " a b" in later tokens.
          if (i != 0 || !stripFirst_) out.push_back(' ');
        } else {
          out.append(token, start, at - start);
        }
      }
      tokens[i] = std::move(out);
    }
  }

 private:
  char32_t replacement_;
  bool stripFirst_;
};

// Gathers runs of byte tokens such as "<0xC3>", "<0xA9>" and emits each run as one text, here "é".
// Other tokens pass through unchanged and end the run.
class ByteFallbackDecoder final : public Decoder {
 public:
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string pending;
    auto flush = [&] {
      if (pending.empty()) return;
      if (unicode::isValidUtf8(pending)) {
        out.push_back(pending);
      } else {
        // A run that is not valid UTF-8 as a whole gives one U+FFFD token per byte, even for bytes
        // that would form a character by themselves.
        for (std::size_t i = 0; i < pending.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
      }
      pending.clear();
    };
    for (std::string& token : tokens) {
      if (auto b = byteOf(token)) {
        pending.push_back(static_cast<char>(*b));
        continue;
      }
      // The run must be written out before this token to keep the order.
      flush();
      out.push_back(std::move(token));
    }
    // The list may end in byte tokens, with no ordinary token after them to end the run.
    flush();
    tokens = std::move(out);
  }

 private:
  static std::optional<unsigned char> byteOf(const std::string& t) {
    // The length check comes first and makes the fixed indices below valid. "<0x0A>" gives 0 * 16
    // + 10 = 10; lower-case digits are accepted as well.
    if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = hex(t[3]);
    const int lo = hex(t[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<unsigned char>(hi * 16 + lo);
  }
};

class FuseDecoder final : public Decoder {
 public:
  void decodeChain(std::vector<std::string>& tokens) const override {
    std::string joined;
    for (const std::string& token : tokens) joined.append(token);
    // An empty list becomes one empty token.
    tokens.assign(1, std::move(joined));
  }
};

// Removes up to start_ copies of content_ from the front of each token and up to stop_ from its
// end, halting at the first other character. With a space and limits of 1 and 1, "  a " becomes "
// a".
class StripDecoder final : public Decoder {
 public:
  StripDecoder(char32_t content, std::size_t start, std::size_t stop)
      : content_(content), start_(start), stop_(stop) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::string& token : tokens) {
      std::u32string chars = unicode::scalars(token);
      std::size_t begin = 0;
      while (begin < start_ && begin < chars.size() && chars[begin] == content_) ++begin;
      std::size_t end = chars.size();
      // The test against begin keeps the two sides from crossing when the token consists of
      // content_ alone.
      for (std::size_t n = 0; n < stop_ && end > begin && chars[end - 1] == content_; ++n) --end;
      token = unicode::encode(std::u32string_view(chars).substr(begin, end - begin));
    }
  }

 private:
  char32_t content_;
  std::size_t start_;
  std::size_t stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Regex pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    // Tokens are handled one at a time, so a match cannot span two of them unless an earlier step
    // has joined them.
    for (std::string& token : tokens) token = pattern_.replaceAll(token, content_);
  }

 private:
  Regex pattern_;
  std::string content_;
};

class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup)
      : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& token = tokens[i];
      // The tokens "un", "##do", "it" become "un", "do", " it". The first token gets no space and
      // keeps its prefix if it has one.
      if (i != 0) {
        if (token.starts_with(prefix_)) {
          token.erase(0, prefix_.size());
        } else {
          token = " " + token;
        }
      }
      // Runs after the space is added, since the rules look for it: a "," token has become " ,"
      // and is now turned back into ",".
      if (cleanup_) token = cleanUpTokenization(std::move(token));
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      // The suffix marks a word end and becomes a space, except in the last token, where it would
      // leave a trailing one. "lo", "w</w>", "it</w>" join to "low it".
      replaceAll(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
    }
  }

 private:
  std::string suffix_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps)
      : steps_(std::move(steps)) {}
  void decodeChain(std::vector<std::string>& tokens) const override {
    for (const auto& step : steps_) step->decodeChain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

}  // namespace

std::string cleanUpTokenization(std::string s) {
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  // The rules run in table order, each on the result of the one before: "do n't stop ." becomes
  // "do n't stop." and then "don't stop.".
  for (const auto& [from, to] : kRules) replaceAll(s, from, to);
  return s;
}

std::unique_ptr<Decoder> makeDecoder(const nlohmann::json& c, bool strict) {
  if (c.is_null()) return nullptr;
  const std::string type = config::typeOf(c, "decoder");
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    const char32_t replacement = config::singleScalar(
        config::stringOr(c, "replacement", "\xE2\x96\x81"), "Metaspace replacement");
    bool stripFirst = config::boolOr(c, "add_prefix_space", true);
    // A string here overrides add_prefix_space; any value but "never" strips the first token.
    if (auto it = c.find("prepend_scheme"); it != c.end() && it->is_string()) {
      stripFirst = it->get<std::string>() != "never";
    }
    return std::make_unique<MetaspaceDecoder>(replacement, stripFirst);
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip") {
    return std::make_unique<StripDecoder>(
        config::singleScalar(config::stringOr(c, "content", " "), "Strip content"),
        config::sizeOr(c, "start", 0), config::sizeOr(c, "stop", 0));
  }
  if (type == "Replace") {
    return std::make_unique<ReplaceDecoder>(
        config::pattern(config::require(c, "pattern", "Replace decoder"), "Replace decoder"),
        config::stringOr(c, "content", ""));
  }
  if (type == "WordPiece") {
    return std::make_unique<WordPieceDecoder>(config::stringOr(c, "prefix", "##"),
                                              config::boolOr(c, "cleanup", true));
  }
  if (type == "BPEDecoder") {
    return std::make_unique<BpeDecoder>(config::stringOr(c, "suffix", "</w>"));
  }
  if (type == "Sequence") {
    const auto& list = config::require(c, "decoders", "Sequence decoder");
    if (!list.is_array()) throw TokenizerLoadError("Sequence decoder list is not an array");
    std::vector<std::unique_ptr<Decoder>> steps;
    for (const auto& item : list) {
      // Null entries give no step, nor do unknown types when not strict, and the remaining steps
      // keep their order.
      if (auto step = makeDecoder(item, strict)) steps.push_back(std::move(step));
    }
    return std::make_unique<SequenceDecoder>(std::move(steps));
  }
  if (strict) throw UnsupportedComponentError("Unsupported decoder type \"" + type + "\"");
  return nullptr;
}

}  // namespace tokenizers
