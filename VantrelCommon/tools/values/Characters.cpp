#include "VantrelCommon/tools/values/Characters.h"

#include <algorithm>

#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool sameCharacter(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const bool asciiA = isAscii(a);
  const bool asciiB = isAscii(b);
  if (asciiA && asciiB) return false;
  // Only three scalars beyond ASCII decompose to an ASCII character: U+037E to ";", U+1FEF
  // to "`" and U+212A to "K".
  const auto single = asciiA ? a : (asciiB ? b : std::string_view());
  if (single.size() == 1 && single[0] != ';' && single[0] != '`' && single[0] != 'K') {
    return false;
  }
  return unicode::canonicallyEqual(a, b);
}

Characters::Characters(std::string_view text)
    : text_(text), owned_(unicode::graphemeBoundaries(text)) {
  bounds_ = owned_.data();
  count_ = owned_.size() - 1;
}

void Characters::adopt(const Characters& other) {
  text_ = other.text_;
  count_ = other.count_;
  base_ = other.base_;
  owned_ = other.owned_;
  bounds_ =
      other.owned_.empty() ? other.bounds_ : owned_.data() + (other.bounds_ - other.owned_.data());
}

Characters::Characters(const Characters& other) {
  adopt(other);
}

Characters& Characters::operator=(const Characters& other) {
  if (this != &other) adopt(other);
  return *this;
}

// A moved vector keeps its storage, so the boundaries stay where they are.
Characters::Characters(Characters&& other) noexcept
    : text_(other.text_),
      owned_(std::move(other.owned_)),
      bounds_(other.bounds_),
      count_(other.count_),
      base_(other.base_) {}

Characters& Characters::operator=(Characters&& other) noexcept {
  text_ = other.text_;
  owned_ = std::move(other.owned_);
  bounds_ = other.bounds_;
  count_ = other.count_;
  base_ = other.base_;
  return *this;
}

Characters Characters::suffix(std::size_t first) const {
  return Characters(text_.substr(offset(first)), bounds_ + first, count_ - first, bounds_[first]);
}

std::optional<std::size_t> Characters::indexAt(std::size_t byteOffset) const {
  const auto* end = bounds_ + count_ + 1;
  const auto* it = std::lower_bound(bounds_, end, byteOffset + base_);
  if (it == end || *it != byteOffset + base_) return std::nullopt;
  return static_cast<std::size_t>(it - bounds_);
}

bool Characters::matchesAt(std::size_t i, const Characters& pattern) const {
  if (i > size() || pattern.size() > size() - i) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    if (!sameCharacter((*this)[i + k], pattern[k])) return false;
  }
  return true;
}

std::optional<std::size_t> Characters::find(const Characters& pattern, std::size_t from) const {
  if (!pattern.empty() && from <= size() && pattern[0].size() == 1 &&
      static_cast<unsigned char>(pattern[0][0]) < 0x80) {
    // A pattern that begins with an ASCII character can only match where that byte stands, or,
    // for the three that other scalars are equivalent to (U+037E, U+1FEF, U+212A), where the
    // first byte of such a scalar stands.
    const char first = pattern[0][0];
    const char lead = first == ';' ? '\xCD' : (first == '`' ? '\xE1' : (first == 'K' ? '\xE2' : 0));
    const char both[] = {first, lead};
    const auto next = [&](std::size_t at) {
      return lead == 0 ? text_.find(first, at) : text_.find_first_of(std::string_view(both, 2), at);
    };
    for (auto at = next(offset(from)); at != std::string_view::npos; at = next(at + 1)) {
      if (const auto i = indexAt(at); i && matchesAt(*i, pattern)) return i;
    }
    return std::nullopt;
  }
  for (std::size_t i = from; i <= size(); ++i) {
    if (matchesAt(i, pattern)) return i;
  }
  return std::nullopt;
}

std::size_t Characters::partialMatchAtEnd(const Characters& pattern, std::size_t atLeast) const {
  if (pattern.size() < 2) return atLeast;
  for (std::size_t k = std::min(pattern.size() - 1, size()); k > atLeast; --k) {
    bool same = true;
    for (std::size_t i = 0; i < k && same; ++i)
      same = sameCharacter((*this)[size() - k + i], pattern[i]);
    if (same) return k;
  }
  return atLeast;
}

std::string_view firstCharacter(std::string_view text) {
  if (text.empty()) return text;
  const auto isAsciiAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]) < 0x80; };
  // An ASCII character never extends the one before it (except "\r\n").
  if (text.size() == 1 || (isAsciiAt(0) && isAsciiAt(1) && !(text[0] == '\r' && text[1] == '\n'))) {
    return text.substr(0, 1);
  }
  // A boundary inside a prefix that ends on a scalar boundary is a boundary of the whole text,
  // unless it falls at the prefix's end; then look at a longer prefix.
  for (std::size_t length = 64;; length *= 2) {
    if (length >= text.size()) return text.substr(0, unicode::graphemeBoundaries(text)[1]);
    std::size_t cut = length;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const auto bounds = unicode::graphemeBoundaries(text.substr(0, cut));
    if (bounds.size() > 2) {
      return text.substr(0, bounds[1]);
    }
  }
}

std::optional<std::size_t> findText(std::string_view haystack, std::string_view needle,
                                    std::size_t from) {
  if (from > haystack.size()) return std::nullopt;
  const Characters text(haystack);
  const auto start = text.indexAt(from);
  if (!start) return std::nullopt;
  const auto index = text.find(Characters(needle), *start);
  if (!index) return std::nullopt;
  return text.offset(*index);
}

std::vector<std::string_view> components(std::string_view text, std::string_view separator) {
  const Characters characters(text);
  const Characters pattern(separator);
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;  // character index
  std::size_t i = 0;
  while (!pattern.empty()) {
    const auto found = characters.find(pattern, i);
    if (!found) break;
    pieces.push_back(text.substr(characters.offset(pieceStart),
                                 characters.offset(*found) - characters.offset(pieceStart)));
    pieceStart = *found + pattern.size();
    i = pieceStart;
  }
  pieces.push_back(text.substr(characters.offset(pieceStart)));
  return pieces;
}

std::string_view trimmed(std::string_view text) {
  return unicode::trimmingWhitespaceAndNewlines(text);
}

}  // namespace VantrelCommon
