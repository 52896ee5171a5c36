/*
 * Rewrites camel-case names in snake case and applies this to the keys of a JSON document. The
 * name is handled as Unicode scalars: word bounds are first collected as index pairs, then each
 * word is lower-cased and joined to the others. The JSON function recurses through objects and
 * arrays and returns other values unchanged.
 */
#include "VantrelCommon/generate/EncodingConveniences.h"

#include <cstddef>
#include <vector>

#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// Title-case letters, single characters such as U+01C5, also count as capitals.
bool isUppercaseLetter(char32_t scalar) {
  const auto category = unicode::generalCategory(scalar);
  return category == unicode::GeneralCategory::uppercaseLetter ||
         category == unicode::GeneralCategory::titlecaseLetter;
}

bool isLowercaseLetter(char32_t scalar) {
  return unicode::generalCategory(scalar) == unicode::GeneralCategory::lowercaseLetter;
}

}  // namespace

std::string convertToSnakeCase(std::string_view key) {
  const std::u32string scalars = unicode::scalars(key);
  if (scalars.empty()) return std::string(key);
  // Words split where a lower-case run meets a capital, and a run of several capitals is a word
  // of its own up to the capital that begins the next lower-case word.
  std::vector<std::pair<std::size_t, std::size_t>> words;
  std::size_t wordStart = 0;
  // Starts at 1 so that a capital in first place does not split off an empty word.
  std::size_t search = 1;
  const std::size_t end = scalars.size();
  while (true) {
    std::size_t upper = search;
    while (upper < end && !isUppercaseLetter(scalars[upper])) ++upper;
    if (upper >= end) break;
    words.emplace_back(wordStart, upper);
    std::size_t lower = upper;
    while (lower < end && !isLowercaseLetter(scalars[lower])) ++lower;
    // No lower-case letter follows, so the rest is one word: "dayID" gives [0, 3) and [3, 5),
    // "day_id".
    if (lower >= end) {
      wordStart = upper;
      search = end;
      break;
    }
    if (lower == upper + 1) {
      wordStart = upper;
    } else {
      // For "myURLProperty", upper is 2 and lower is 6: "URL" is [2, 5), and the next word starts
      // at 5 with the P.
      words.emplace_back(upper, lower - 1);
      wordStart = lower - 1;
    }
    search = lower + 1;
  }
  words.emplace_back(wordStart, end);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += '_';
    const auto [first, last] = words[i];
    out += unicode::lowercased(
        unicode::encode(std::u32string_view(scalars).substr(first, last - first)));
  }
  return out;
}

nlohmann::ordered_json snakeCaseKeys(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, member] : value.items()) {
      // Keys that convert to the same name, such as "aB" and "a_b", share one entry, and the later
      // value stays.
      out[convertToSnakeCase(key)] = snakeCaseKeys(member);
    }
    return out;
  }
  if (value.is_array()) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& element : value) out.push_back(snakeCaseKeys(element));
    return out;
  }
  return value;
}

}  // namespace VantrelCommon
