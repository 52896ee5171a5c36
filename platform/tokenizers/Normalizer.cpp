/*
 * Turns the "normalizer" entry of a tokenizer.json into an object that rewrites a string in place.
 * makeNormalizer reads the type name, takes its settings from the JSON and returns one of the
 * private classes, calling itself for the entries of a Sequence. Several classes hand the work to
 * the text, regex or byte-level helpers, while the others walk the string one character at a time
 * and build a new one. Settings are fixed at construction and normalize is const, so one object
 * can serve many strings. In a Sequence the order matters, because each step reads what the step
 * before it wrote.
 */
#include "tokenizers/Normalizer.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "tokenizers/ByteLevel.h"
#include "tokenizers/ComponentConfig.h"
#include "tokenizers/Normalization.h"
#include "tokenizers/PrecompiledCharsMap.h"
#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {
namespace {

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(text::NormalizationForm form) : form_(form) {}
  void normalize(std::string& s) const override { s = text::normalized(s, form_); }

 private:
  text::NormalizationForm form_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(std::string& s) const override { s = text::lowercased(s); }
};

// Walks the UTF-8 text by character and copies the original bytes of those `keep` accepts, so
// nothing is re-encoded. text::next moves `at` past the character it returns, which makes
// start...at its byte range.
template <typename Keep>
std::string filterScalars(const std::string& s, Keep keep) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    std::size_t start = at;
    if (keep(text::next(s, at))) out.append(s, start, at - start);
  }
  return out;
}

// Works on decomposed text: a mark that is part of a precomposed letter is not seen here. Bert
// therefore runs NFD first, which turns U+00E9 into "e" plus U+0301, and this leaves "e".
void stripAccents(std::string& s) {
  s = filterScalars(s, [](char32_t c) { return !text::isNonspacingMark(c); });
}

// Unlike BERT's accent stripping, this one drops every combining mark (Mn, Mc, Me).
class StripAccents final : public Normalizer {
 public:
  // Nothing is decomposed here, so a precomposed letter keeps its accent unless an earlier step,
  // such as NFD, has split it off.
  void normalize(std::string& s) const override {
    s = filterScalars(s, [](char32_t c) { return !text::isCombiningMark(c); });
  }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& s) const override {
    std::size_t begin = 0;
    std::size_t end = s.size();
    if (left_) {
      // `begin` moves only after the character at `at` has proved to be whitespace, so the first
      // other character stays in the text.
      while (begin < end) {
        std::size_t at = begin;
        if (!text::isWhitespace(text::next(s, at))) break;
        begin = at;
      }
    }
    if (right_) {
      while (end > begin) {
        // UTF-8 cannot be read backwards by character, so this steps back over continuation bytes
        // (10xxxxxx) to the lead byte. For a last character E3 80 80 it passes both 80 bytes and
        // stops at E3. `begin` bounds the search, so text that the left pass used up entirely
        // skips this loop and becomes empty.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t at = start;
        if (!text::isWhitespace(text::next(s, at))) break;
        end = start;
      }
    }
    s = s.substr(begin, end - begin);
  }

 private:
  bool left_;
  bool right_;
};

class Replace final : public Normalizer {
 public:
  Replace(Regex pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& s) const override { s = pattern_.replaceAll(s, content_); }

 private:
  Regex pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& s) const override {
    // Empty text stays empty instead of turning into a lone prefix. Text that already starts with
    // the prefix still gets another one.
    if (!s.empty()) s = prefix_ + s;
  }

 private:
  std::string prefix_;
};

class Bert final : public Normalizer {
 public:
  Bert(bool cleanText, bool handleChinese, bool stripAccents, bool lowercase)
      : cleanText_(cleanText),
        handleChinese_(handleChinese),
        stripAccents_(stripAccents),
        lowercase_(lowercase) {}

  // The four steps run in a fixed order, each on the result of the one before, and a step that is
  // switched off leaves the text alone.
  void normalize(std::string& s) const override {
    if (cleanText_) {
      std::string out;
      out.reserve(s.size());
      for (std::size_t at = 0; at < s.size();) {
        std::size_t start = at;
        char32_t c = text::next(s, at);
        const bool tabOrNewline = c == '\t' || c == '\n' || c == '\r';
        // Tab, newline and carriage return are control characters too, so they are exempted here
        // and reach the branch that writes a space. "a", tab, "b", NUL, "c" gives "a bc".
        if (c == 0 || c == 0xFFFD || (!tabOrNewline && text::isControlOrOther(c))) continue;
        // Each whitespace character gives one space; runs are not collapsed.
        if (tabOrNewline || text::isWhitespace(c)) {
          out.push_back(' ');
        } else {
          out.append(s, start, at - start);
        }
      }
      s = std::move(out);
    }
    if (handleChinese_) {
      std::string out;
      out.reserve(s.size());
      for (std::size_t at = 0; at < s.size();) {
        std::size_t start = at;
        char32_t c = text::next(s, at);
        if (text::isCjkIdeograph(c)) {
          // The spaces make each ideograph a word of its own for a pre-tokenizer that splits on
          // whitespace. Two in a row end up with two spaces between them, and the output can
          // outgrow the reserved size.
          out.push_back(' ');
          out.append(s, start, at - start);
          out.push_back(' ');
        } else {
          out.append(s, start, at - start);
        }
      }
      s = std::move(out);
    }
    if (stripAccents_) {
      // The text is not composed again afterwards, so whatever NFD took apart and the filter kept,
      // such as Hangul jamo, stays decomposed.
      s = text::normalized(s, text::NormalizationForm::nfd);
      stripAccents(s);
    }
    if (lowercase_) s = text::lowercased(s);
  }

 private:
  bool cleanText_;
  bool handleChinese_;
  bool stripAccents_;
  bool lowercase_;
};

class Nmt final : public Normalizer {
 public:
  void normalize(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    for (std::size_t at = 0; at < s.size();) {
      std::size_t start = at;
      char32_t c = text::next(s, at);
      // These control characters vanish without a trace, so their neighbours join. NUL is in
      // neither list and is kept.
      if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F || c == 0x8F ||
          c == 0x9F) {
        continue;
      }
      // Each of these becomes one space, so carriage return plus newline gives two. The list
      // shares no character with the one above, so the order of the two tests does not matter.
      if (c == 0x9 || c == 0xA || c == 0xC || c == 0xD || c == 0x1680 ||
          (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
          c == 0xFEFF || c == 0xFFFD) {
        out.push_back(' ');
      } else {
        out.append(s, start, at - start);
      }
    }
    s = std::move(out);
  }
};

class Precompiled final : public Normalizer {
 public:
  explicit Precompiled(std::string_view blob) : map_(blob) {}
  void normalize(std::string& s) const override { s = map_.normalize(s); }

 private:
  PrecompiledCharsMap map_;
};

// Steps that follow this one in a Sequence see the encoded text, not the original characters.
class ByteLevelNormalizer final : public Normalizer {
 public:
  void normalize(std::string& s) const override { s = bytelevel::encode(s); }
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(std::string& s) const override {
    for (const auto& step : steps_) step->normalize(s);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

// A nullptr result means there is nothing to do, so callers must test for it. `strict` decides
// only about unknown type names: the checks on the content of a known type throw either way.
std::unique_ptr<Normalizer> makeNormalizer(const nlohmann::json& c, bool strict) {
  if (c.is_null()) return nullptr;
  const std::string type = config::typeOf(c, "normalizer");
  using text::NormalizationForm;
  if (type == "NFC") return std::make_unique<UnicodeForm>(NormalizationForm::nfc);
  if (type == "NFD") return std::make_unique<UnicodeForm>(NormalizationForm::nfd);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(NormalizationForm::nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(NormalizationForm::nfkd);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "Nmt") return std::make_unique<Nmt>();
  if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  if (type == "Strip") {
    return std::make_unique<Strip>(config::boolOr(c, "strip_left", true),
                                   config::boolOr(c, "strip_right", true));
  }
  if (type == "Replace") {
    return std::make_unique<Replace>(
        config::pattern(config::require(c, "pattern", "Replace normalizer"), "Replace normalizer"),
        config::stringOr(c, "content", ""));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(config::stringOr(c, "prepend", ""));
  if (type == "BertNormalizer") {
    const bool lowercase = config::boolOr(c, "lowercase", true);
    return std::make_unique<Bert>(config::boolOr(c, "clean_text", true),
                                  config::boolOr(c, "handle_chinese_chars", true),
                                  config::boolOr(c, "strip_accents", lowercase), lowercase);
  }
  if (type == "Precompiled") {
    const auto& blob = config::require(c, "precompiled_charsmap", "Precompiled normalizer");
    if (!blob.is_string()) throw TokenizerLoadError("precompiled_charsmap is not text");
    const std::string bytes = decodeBase64(blob.get<std::string>());
    if (bytes.empty()) return nullptr;  // an empty map changes nothing
    return std::make_unique<Precompiled>(bytes);
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> steps;
    const auto& list = config::require(c, "normalizers", "Sequence normalizer");
    if (!list.is_array()) throw TokenizerLoadError("Sequence normalizer list is not an array");
    for (const auto& item : list) {
      // Entries that give nullptr (null, an empty precompiled map, an unknown type when not
      // strict) are skipped, so steps_ holds no null pointers. If all are skipped, the result is
      // still a Sequence, one that changes nothing.
      if (auto step = makeNormalizer(item, strict)) steps.push_back(std::move(step));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (strict) throw UnsupportedComponentError("Unsupported normalizer type \"" + type + "\"");
  return nullptr;
}

}  // namespace tokenizers
