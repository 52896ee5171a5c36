#include "tokenizers/Normalization.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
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

bool isSyllable(char32_t c) {
  return c >= kSBase && c < kSBase + kSCount;
}

std::uint8_t combiningClass(char32_t c) {
  if (c < 0x300) return 0;
  const auto& table = tables::combiningClasses;
  const auto it =
      std::upper_bound(table.begin(), table.end(), c,
                       [](char32_t v, const tables::CombiningClass& r) { return v < r.first; });
  return it != table.begin() && c <= std::prev(it)->last ? std::prev(it)->value : 0;
}

const tables::Decomposition* decompositionOf(char32_t c,
                                             std::span<const tables::Decomposition> in) {
  const auto it =
      std::lower_bound(in.begin(), in.end(), c,
                       [](const tables::Decomposition& d, char32_t v) { return d.from < v; });
  return it != in.end() && it->from == c ? &*it : nullptr;
}

const tables::Decomposition* decompositionOf(char32_t c, bool compatibility) {
  if (c < 0xA0) return nullptr;
  if (compatibility) {
    if (const auto* d = decompositionOf(c, tables::compatibilityDecompositions)) return d;
  }
  return decompositionOf(c, tables::canonicalDecompositions);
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

// Characters that can join the starter before them.
bool composesWithPrevious(char32_t c) {
  static const std::vector<char32_t> seconds = [] {
    std::vector<char32_t> out;
    for (const auto& c : tables::compositions) out.push_back(c.second);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return (c >= kVBase && c < kVBase + kVCount) || (c > kTBase && c < kTBase + kTCount) ||
         std::binary_search(seconds.begin(), seconds.end(), c);
}

struct Scalar {
  char32_t c;
  std::uint8_t combiningClass;
};

void appendDecomposed(char32_t c, bool compatibility, std::vector<Scalar>& out) {
  if (isSyllable(c)) {
    const char32_t s = c - kSBase;
    out.push_back({kLBase + s / (kVCount * kTCount), 0});
    out.push_back({kVBase + s % (kVCount * kTCount) / kTCount, 0});
    if (s % kTCount != 0) out.push_back({kTBase + s % kTCount, 0});
    return;
  }
  if (const auto* d = decompositionOf(c, compatibility)) {
    for (char32_t part : tables::decomposed.subspan(d->offset, d->length)) {
      out.push_back({part, combiningClass(part)});
    }
    return;
  }
  out.push_back({c, combiningClass(c)});
}

// Canonical order: each run of nonzero classes sorted stably by class.
void reorder(std::vector<Scalar>& s) {
  for (auto run = s.begin(); run != s.end();) {
    if (run->combiningClass == 0) {
      ++run;
      continue;
    }
    const auto end =
        std::find_if(run, s.end(), [](const Scalar& x) { return x.combiningClass == 0; });
    std::stable_sort(run, end, [](const Scalar& a, const Scalar& b) {
      return a.combiningClass < b.combiningClass;
    });
    run = end;
  }
}

// Canonical composition of a decomposed, reordered text, in place.
void compose(std::vector<Scalar>& s) {
  std::size_t kept = 0;
  std::optional<std::size_t> starter;
  std::uint8_t lastClass = 0;
  for (const Scalar& x : s) {
    // Not blocked: right after the starter, or after marks of lower classes only.
    if (starter && (kept - 1 == *starter || (lastClass != 0 && lastClass < x.combiningClass))) {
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

// True when no character of the text changes under the form.
bool isUnchanged(std::string_view utf8, bool compatibility, bool composing) {
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t c = next(utf8, at);
    if (c < 0xA0) continue;
    if (combiningClass(c) != 0 || (!composing && isSyllable(c)) ||
        decompositionOf(c, compatibility) != nullptr || (composing && composesWithPrevious(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string normalized(std::string_view utf8, NormalizationForm form) {
  const bool compatibility = form == NormalizationForm::nfkc || form == NormalizationForm::nfkd;
  const bool composing = form == NormalizationForm::nfc || form == NormalizationForm::nfkc;
  if (isUnchanged(utf8, compatibility, composing)) return std::string(utf8);
  std::vector<Scalar> scalars;
  scalars.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();)
    appendDecomposed(next(utf8, at), compatibility, scalars);
  reorder(scalars);
  if (composing) compose(scalars);
  std::string out;
  out.reserve(utf8.size());
  for (const Scalar& x : scalars) unicode::appendScalar(out, x.c);
  return out;
}

}  // namespace tokenizers::text
