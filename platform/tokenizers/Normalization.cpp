#include "tokenizers/Normalization.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tokenizers/NormalizationTables.h"
#include "tokenizers/Text.h"
#include "unicode/Unicode.h"

namespace tokenizers::text {
namespace {

// Hangul syllables decompose into and compose from jamo by arithmetic.
constexpr char32_t kSBase = 0xAC00;
constexpr char32_t kLBase = 0x1100;
constexpr char32_t kVBase = 0x1161;
constexpr char32_t kTBase = 0x11A7;
constexpr char32_t kLCount = 19;
constexpr char32_t kVCount = 21;
constexpr char32_t kTCount = 28;
constexpr char32_t kSCount = kLCount * kVCount * kTCount;

constexpr char32_t kScalarLimit = 0x110000;

// What normalization needs to know of one character.
enum Flag : std::uint8_t {
  kCanonical = 1,      // has a canonical decomposition
  kCompatibility = 2,  // has a compatibility decomposition other than the canonical one
  kComposite = 4,      // a primary composite: NFC keeps it
  kFirst = 8,          // starts a composition
  kSecond = 16,        // ends a composition
};

struct Properties {
  std::uint8_t combiningClass = 0;
  std::uint8_t flags = 0;
};

// The tables folded into a two-stage lookup, blocks of 256 characters shared where equal.
class PropertyTable {
 public:
  PropertyTable() {
    std::vector<Properties> all(kScalarLimit);
    for (const auto& r : tables::combiningClasses) {
      for (char32_t c = r.first; c <= r.last; ++c) all[c].combiningClass = r.value;
    }
    for (const auto& d : tables::canonicalDecompositions) all[d.from].flags |= kCanonical;
    for (const auto& d : tables::compatibilityDecompositions) all[d.from].flags |= kCompatibility;
    for (const auto& c : tables::compositions) {
      all[c.composed].flags |= kComposite;
      all[c.first].flags |= kFirst;
      all[c.second].flags |= kSecond;
    }
    for (char32_t c = kLBase; c < kLBase + kLCount; ++c) all[c].flags |= kFirst;
    for (char32_t c = kVBase; c < kVBase + kVCount; ++c) all[c].flags |= kSecond;
    for (char32_t c = kTBase + 1; c < kTBase + kTCount; ++c) all[c].flags |= kSecond;
    for (char32_t c = kSBase; c < kSBase + kSCount; ++c) {
      all[c].flags |= kCanonical | kComposite | ((c - kSBase) % kTCount == 0 ? kFirst : 0);
    }
    // Blocks are told apart by their bytes: comparing them member by member made this table
    // take seconds to build in the sanitizer builds.
    static_assert(sizeof(Properties) == 2 && std::is_trivially_copyable_v<Properties>);
    std::map<std::string, std::uint16_t> seen;
    for (char32_t start = 0; start < kScalarLimit; start += kBlockSize) {
      Block block;
      std::copy_n(all.begin() + start, kBlockSize, block.begin());
      std::string key(reinterpret_cast<const char*>(block.data()), sizeof(Block));
      const auto [it, added] =
          seen.emplace(std::move(key), static_cast<std::uint16_t>(blocks_.size()));
      if (added) blocks_.push_back(block);
      index_.push_back(it->second);
    }
  }

  Properties operator[](char32_t c) const {
    if (c >= kScalarLimit) return {};
    return blocks_[index_[c / kBlockSize]][c % kBlockSize];
  }

 private:
  static constexpr char32_t kBlockSize = 256;
  using Block = std::array<Properties, kBlockSize>;
  std::vector<std::uint16_t> index_;
  std::vector<Block> blocks_;
};

const PropertyTable& properties() {
  static const PropertyTable table;
  return table;
}

bool isSyllable(char32_t c) {
  return c >= kSBase && c < kSBase + kSCount;
}

const tables::Decomposition* find(std::span<const tables::Decomposition> in, char32_t c) {
  const auto it =
      std::lower_bound(in.begin(), in.end(), c,
                       [](const tables::Decomposition& d, char32_t v) { return d.from < v; });
  return it != in.end() && it->from == c ? &*it : nullptr;
}

std::optional<char32_t> composed(char32_t first, char32_t second) {
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase &&
      second < kVBase + kVCount) {
    return kSBase + ((first - kLBase) * kVCount + second - kVBase) * kTCount;
  }
  if (isSyllable(first) && (first - kSBase) % kTCount == 0 && second > kTBase &&
      second < kTBase + kTCount) {
    return first + (second - kTBase);
  }
  const auto& table = tables::compositions;
  const auto it =
      std::lower_bound(table.begin(), table.end(), std::pair(first, second),
                       [](const tables::Composition& c, const std::pair<char32_t, char32_t>& v) {
                         return std::pair(c.first, c.second) < v;
                       });
  if (it != table.end() && it->first == first && it->second == second) return it->composed;
  return std::nullopt;
}

struct Scalar {
  char32_t c;
  std::uint8_t combiningClass;
};

void appendDecomposed(char32_t c, bool compatibility, std::vector<Scalar>& out) {
  const Properties p = properties()[c];
  if ((p.flags & (kCanonical | kCompatibility)) == 0) {
    out.push_back({c, p.combiningClass});
    return;
  }
  if (isSyllable(c)) {
    const char32_t s = c - kSBase;
    out.push_back({kLBase + s / (kVCount * kTCount), 0});
    out.push_back({kVBase + s % (kVCount * kTCount) / kTCount, 0});
    if (s % kTCount != 0) out.push_back({kTBase + s % kTCount, 0});
    return;
  }
  const tables::Decomposition* d = nullptr;
  if (compatibility && (p.flags & kCompatibility) != 0) {
    d = find(tables::compatibilityDecompositions, c);
  } else if ((p.flags & kCanonical) != 0) {
    d = find(tables::canonicalDecompositions, c);
  }
  if (d == nullptr) {
    out.push_back({c, p.combiningClass});
    return;
  }
  for (char32_t part : tables::decomposed.subspan(d->offset, d->length)) {
    out.push_back({part, properties()[part].combiningClass});
  }
}

// Canonical order: each run of nonzero classes sorted stably by class (runs are short).
void reorder(std::vector<Scalar>& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    const Scalar x = s[i];
    if (x.combiningClass == 0) continue;
    std::size_t j = i;
    while (j > 0 && s[j - 1].combiningClass > x.combiningClass) {
      s[j] = s[j - 1];
      --j;
    }
    s[j] = x;
  }
}

// Canonical composition of a decomposed, reordered text, in place.
void compose(std::vector<Scalar>& s) {
  std::size_t kept = 0;
  std::optional<std::size_t> starter;
  std::uint8_t lastClass = 0;
  for (const Scalar& x : s) {
    // Not blocked: right after the starter, or after marks of lower classes only.
    if (starter && (kept - 1 == *starter || (lastClass != 0 && lastClass < x.combiningClass)) &&
        (properties()[x.c].flags & kSecond) != 0 &&
        (properties()[s[*starter].c].flags & kFirst) != 0) {
      if (const auto joined = composed(s[*starter].c, x.c)) {
        s[*starter].c = *joined;
        continue;
      }
    }
    if (x.combiningClass == 0) starter = kept;
    lastClass = x.combiningClass;
    s[kept++] = x;
  }
  s.resize(kept);
}

// Text splits before a starter that does not change and joins nothing before it: the parts
// normalize apart.
bool isBoundary(Properties p) {
  return p.combiningClass == 0 && (p.flags & (kCanonical | kCompatibility | kSecond)) == 0;
}

// The quick check of one character after one of class `lastClass`: false unless it is certainly
// in the form already (in canonical order, not replaced by the form, joining nothing before it).
bool isKept(Properties p, std::uint8_t lastClass, bool compatibility, bool composing) {
  if (p.combiningClass != 0 && p.combiningClass < lastClass) return false;
  const bool compatible = compatibility && (p.flags & kCompatibility) != 0;
  const bool canonical = (p.flags & kCanonical) != 0 && (!composing || (p.flags & kComposite) == 0);
  return !compatible && !canonical && !(composing && (p.flags & kSecond) != 0);
}

void appendNormalized(std::string_view part, bool compatibility, bool composing,
                      std::vector<Scalar>& scratch, std::string& out) {
  scratch.clear();
  for (std::size_t at = 0; at < part.size();) {
    appendDecomposed(next(part, at), compatibility, scratch);
  }
  reorder(scratch);
  if (composing) compose(scratch);
  for (const Scalar& x : scratch) unicode::appendScalar(out, x.c);
}

}  // namespace

std::string normalized(std::string_view utf8, NormalizationForm form) {
  const bool compatibility = form == NormalizationForm::nfkc || form == NormalizationForm::nfkd;
  const bool composing = form == NormalizationForm::nfc || form == NormalizationForm::nfkc;
  // Parts between boundaries that pass the quick check are copied as they are.
  std::string out;
  std::vector<Scalar> scratch;
  std::size_t copiedUpTo = 0;
  std::size_t partStart = 0;
  bool partKept = true;
  std::uint8_t lastClass = 0;
  auto finishPart = [&](std::size_t end) {
    if (partKept) return;
    if (out.empty()) out.reserve(utf8.size() + utf8.size() / 8);
    out.append(utf8, copiedUpTo, partStart - copiedUpTo);
    appendNormalized(utf8.substr(partStart, end - partStart), compatibility, composing, scratch,
                     out);
    copiedUpTo = end;
  };
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t start = at;
    const char32_t c = next(utf8, at);
    const Properties p = c < 0x80 ? Properties{} : properties()[c];
    if (isBoundary(p)) {
      finishPart(start);
      partStart = start;
      partKept = true;
    } else if (partKept && !isKept(p, lastClass, compatibility, composing)) {
      partKept = false;
    }
    lastClass = p.combiningClass;
  }
  finishPart(utf8.size());
  if (copiedUpTo == 0) return std::string(utf8);
  out.append(utf8, copiedUpTo);
  return out;
}

}  // namespace tokenizers::text
