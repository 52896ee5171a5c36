/*
 * Cuts text into the pieces that a model later tokenizes one by one. makePreTokenizer maps each
 * JSON type to a finder, which reports the byte ranges that match, and a behavior, which says what
 * happens to those ranges. Most types are just a Split holding such a pair; ByteLevelPre and
 * Metaspace also rewrite the text around the cut. All cutting goes through splitPieces, which
 * replaces the vector of pieces and carries the atStart mark along. Steps in a Sequence share that
 * vector, so each one cuts the pieces left by the one before.
 */
#include "tokenizers/PreTokenizer.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "tokenizers/ByteLevel.h"
#include "tokenizers/ComponentConfig.h"
#include "tokenizers/Text.h"
#include "tokenizers/TokenizerError.h"
#include "unicode/Unicode.h"

namespace tokenizers {
namespace {

enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

// An unknown name throws whether or not the caller is strict, since the type itself is known and
// only its content is wrong.
Behavior behaviorFrom(const std::string& name) {
  if (name == "Removed") return Behavior::removed;
  if (name == "Isolated") return Behavior::isolated;
  if (name == "MergedWithPrevious") return Behavior::mergedWithPrevious;
  if (name == "MergedWithNext") return Behavior::mergedWithNext;
  if (name == "Contiguous") return Behavior::contiguous;
  throw TokenizerLoadError("Unknown split behavior \"" + name + "\"");
}

// A half-open byte range of one piece. isMatch already takes `invert` into account, so the
// grouping code never has to look at that setting.
struct Segment {
  std::size_t begin;
  std::size_t end;
  bool isMatch;
};

using Finder = std::function<std::vector<Regex::Span>(std::string_view)>;

// Cuts every piece at the matches of `find` and regroups the parts by `behavior`, as the
// reference's NormalizedString::split does.
void splitPieces(std::vector<PreToken>& pieces, const Finder& find, Behavior behavior,
                 bool invert) {
  std::vector<PreToken> out;
  out.reserve(pieces.size());
  std::vector<Segment> segments;
  std::vector<Segment> grouped;
  for (PreToken& piece : pieces) {
    const std::string& s = piece.text;
    segments.clear();
    std::size_t last = 0;
    // The spans must come in ascending order without overlap: the text between `last` and the next
    // match becomes a segment of its own. Together the segments cover the whole piece. For "a1b"
    // with a digit finder they are "a", "1" and "b", and only "1" is a match unless `invert` swaps
    // the flags.
    for (const Regex::Span& m : find(s)) {
      if (m.begin > last) segments.push_back({last, m.begin, invert});
      segments.push_back({m.begin, m.end, !invert});
      last = m.end;
    }
    if (last < s.size()) segments.push_back({last, s.size(), invert});

    grouped.clear();
    switch (behavior) {
      case Behavior::removed:
        for (const Segment& g : segments) {
          if (!g.isMatch) grouped.push_back(g);
        }
        break;
      case Behavior::isolated:
        grouped = segments;
        break;
      case Behavior::mergedWithPrevious: {
        bool previousMatch = false;
        for (const Segment& g : segments) {
          // Only the first match of a run joins the segment before it. With "-" as the match,
          // "a--b" gives "a-", "-" and "b". A match at the very start has nothing to join and
          // stands alone.
          if (g.isMatch && !previousMatch && !grouped.empty()) {
            grouped.back().end = g.end;
          } else {
            grouped.push_back({g.begin, g.end, false});
          }
          previousMatch = g.isMatch;
        }
        break;
      }
      case Behavior::mergedWithNext: {
        bool previousMatch = false;
        // The mirror image of the case above, walked from the end so that the segment a match
        // joins is already in `grouped`. "a--b" gives "b", grown to "-b", then "-" and "a"; the
        // reversal restores text order as "a", "-", "-b".
        for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
          if (it->isMatch && !previousMatch && !grouped.empty()) {
            grouped.back().begin = it->begin;
          } else {
            grouped.push_back({it->begin, it->end, false});
          }
          previousMatch = it->isMatch;
        }
        std::reverse(grouped.begin(), grouped.end());
        break;
      }
      case Behavior::contiguous: {
        bool previousMatch = false;
        for (const Segment& g : segments) {
          // Neighbours with the same flag fuse, so "a12b" split at single digits gives "a", "12"
          // and "b". The test for an empty `grouped` is needed because previousMatch starts as
          // false before there is a segment to extend.
          if (g.isMatch == previousMatch && !grouped.empty()) {
            grouped.back().end = g.end;
          } else {
            grouped.push_back({g.begin, g.end, false});
          }
          previousMatch = g.isMatch;
        }
        break;
      }
    }
    for (const Segment& g : grouped) {
      // Drops empty ranges, such as those of zero-length matches; an empty piece disappears here
      // as well. Only a part at offset 0 inherits atStart, so when a leading space is removed from
      // " a", the remaining "a" no longer counts as the start.
      if (g.end > g.begin) {
        out.push_back({s.substr(g.begin, g.end - g.begin), piece.atStart && g.begin == 0});
      }
    }
  }
  // Assigned only after the loop, because `s` refers to the text inside the old pieces.
  pieces = std::move(out);
}

// Makes a finder that reports each accepted character as a span of its own; runs are joined, if at
// all, by the behavior.
Finder scalarFinder(std::function<bool(char32_t)> predicate) {
  return [predicate = std::move(predicate)](std::string_view s) {
    std::vector<Regex::Span> spans;
    for (std::size_t at = 0; at < s.size();) {
      std::size_t start = at;
      if (predicate(text::next(s, at))) spans.push_back({start, at});
    }
    return spans;
  };
}

Finder regexFinder(Regex regex) {
  return [regex = std::move(regex)](std::string_view s) { return regex.findAll(s); };
}

class Split final : public PreTokenizer {
 public:
  Split(Finder find, Behavior behavior, bool invert)
      : find_(std::move(find)), behavior_(behavior), invert_(invert) {}
  void preTokenize(std::vector<PreToken>& pieces) const override {
    splitPieces(pieces, find_, behavior_, invert_);
  }

 private:
  Finder find_;
  Behavior behavior_;
  bool invert_;
};

// A word takes one space before it along. The branch \s+(?!\S) gives back the last space of a run
// when a word follows, so "a  b" splits into "a", " " and " b"; the final \s+ takes whitespace
// that the lookahead refused.
constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPre final : public PreTokenizer {
 public:
  ByteLevelPre(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
    // Without the regex find_ stays empty, and preTokenize tests for that before splitting.
    if (useRegex) find_ = regexFinder(Regex(kGpt2Pattern));
  }
  void preTokenize(std::vector<PreToken>& pieces) const override {
    if (addPrefixSpace_) {
      // Every incoming piece is checked, not just the one at the start of the text, and an empty
      // piece becomes a single space.
      for (PreToken& piece : pieces) {
        if (piece.text.empty() || piece.text.front() != ' ') piece.text = " " + piece.text;
      }
    }
    if (find_) splitPieces(pieces, find_, Behavior::isolated, false);
    // Encoding has to come after the split, because the pattern looks for letters, digits and
    // spaces in the plain text.
    for (PreToken& piece : pieces) piece.text = bytelevel::encode(piece.text);
  }

 private:
  bool addPrefixSpace_;
  Finder find_;
};

enum class PrependScheme { always, never, first };

class Metaspace final : public PreTokenizer {
 public:
  Metaspace(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    unicode::appendScalar(replacementUtf8_, replacement);
  }
  void preTokenize(std::vector<PreToken>& pieces) const override {
    for (PreToken& piece : pieces) {
      std::string replaced;
      replaced.reserve(piece.text.size());
      // Going byte by byte works in UTF-8, since no byte of a multi-byte character equals an ASCII
      // space.
      for (char c : piece.text) {
        if (c == ' ') {
          replaced.append(replacementUtf8_);
        } else {
          replaced.push_back(c);
        }
      }
      // Tested after the replacement, so a leading space already counts as the mark. With "_" as
      // the mark, " hi" becomes "_hi" and not "__hi".
      const bool starts = replaced.starts_with(replacementUtf8_);
      if (!starts && (scheme_ == PrependScheme::always ||
                      (scheme_ == PrependScheme::first && piece.atStart))) {
        replaced = replacementUtf8_ + replaced;
      }
      piece.text = std::move(replaced);
    }
    // Each mark opens a new piece: "_hi_you" gives "_hi" and "_you", and in a run of marks only
    // the last one joins the word.
    if (split_) {
      const char32_t r = replacement_;
      splitPieces(pieces, scalarFinder([r](char32_t c) { return c == r; }),
                  Behavior::mergedWithNext, false);
    }
  }

 private:
  char32_t replacement_;
  std::string replacementUtf8_;
  PrependScheme scheme_;
  bool split_;
};

class Sequence final : public PreTokenizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  void preTokenize(std::vector<PreToken>& pieces) const override {
    for (const auto& step : steps_) step->preTokenize(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

std::unique_ptr<PreTokenizer> makeSplit(Finder find, Behavior behavior, bool invert = false) {
  return std::make_unique<Split>(std::move(find), behavior, invert);
}

}  // namespace

// Returns nullptr for a null entry and, when not strict, for an unknown type; a Sequence skips
// such entries.
std::unique_ptr<PreTokenizer> makePreTokenizer(const nlohmann::json& c, bool strict) {
  if (c.is_null()) return nullptr;
  const std::string type = config::typeOf(c, "pre_tokenizer");
  if (type == "ByteLevel") {
    return std::make_unique<ByteLevelPre>(config::boolOr(c, "add_prefix_space", true),
                                          config::boolOr(c, "use_regex", true));
  }
  if (type == "Split") {
    return makeSplit(regexFinder(config::pattern(config::require(c, "pattern", "Split"), "Split")),
                     behaviorFrom(config::stringOr(c, "behavior", "Isolated")),
                     config::boolOr(c, "invert", false));
  }
  if (type == "Metaspace") {
    const char32_t replacement = config::singleScalar(
        config::stringOr(c, "replacement", "\xE2\x96\x81"), "Metaspace replacement");
    // The older boolean sets the default, and a prepend_scheme given as text overrides it. A value
    // that is not text is ignored, while an unknown name throws.
    PrependScheme scheme =
        config::boolOr(c, "add_prefix_space", true) ? PrependScheme::always : PrependScheme::never;
    if (auto it = c.find("prepend_scheme"); it != c.end() && it->is_string()) {
      const std::string name = it->get<std::string>();
      if (name == "always") {
        scheme = PrependScheme::always;
      } else if (name == "never") {
        scheme = PrependScheme::never;
      } else if (name == "first") {
        scheme = PrependScheme::first;
      } else {
        throw TokenizerLoadError("Unknown Metaspace prepend_scheme \"" + name + "\"");
      }
    }
    return std::make_unique<Metaspace>(replacement, scheme, config::boolOr(c, "split", true));
  }
  if (type == "Whitespace") {
    // The pattern describes what to keep, so the match is inverted and the gaps are removed: "hi,
    // you" gives "hi", "," and "you".
    return makeSplit(regexFinder(Regex(R"(\w+|[^\w\s]+)")), Behavior::removed, true);
  }
  if (type == "WhitespaceSplit") {
    return makeSplit(scalarFinder(text::isWhitespace), Behavior::removed);
  }
  if (type == "Punctuation") {
    return makeSplit(scalarFinder(text::isPunctuation),
                     behaviorFrom(config::stringOr(c, "behavior", "Isolated")));
  }
  if (type == "Digits") {
    const bool individual = config::boolOr(c, "individual_digits", false);
    // "a12" gives "a", "1", "2" with individual digits and "a", "12" without.
    return makeSplit(scalarFinder(text::isNumeric),
                     individual ? Behavior::isolated : Behavior::contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const char32_t delimiter = config::singleScalar(
        config::require(c, "delimiter", "CharDelimiterSplit").get<std::string>(), "delimiter");
    return makeSplit(scalarFinder([delimiter](char32_t x) { return x == delimiter; }),
                     Behavior::removed);
  }
  if (type == "BertPreTokenizer") {
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    // Whitespace is dropped first, then each punctuation character is cut off: "hi, you" becomes
    // "hi," and "you", then "hi", "," and "you".
    steps.push_back(makeSplit(scalarFinder(text::isWhitespace), Behavior::removed));
    steps.push_back(makeSplit(scalarFinder(text::isPunctuation), Behavior::isolated));
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (type == "Sequence") {
    const auto& list = config::require(c, "pretokenizers", "Sequence pre-tokenizer");
    if (!list.is_array()) throw TokenizerLoadError("Sequence pre-tokenizer list is not an array");
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    for (const auto& item : list) {
      if (auto step = makePreTokenizer(item, strict)) steps.push_back(std::move(step));
    }
    return std::make_unique<Sequence>(std::move(steps));
  }
  if (strict) throw UnsupportedComponentError("Unsupported pre-tokenizer type \"" + type + "\"");
  return nullptr;
}

}  // namespace tokenizers
