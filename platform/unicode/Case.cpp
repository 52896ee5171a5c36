/*
 * Maps UTF-8 text to lower case, upper case or its case-folded form, independent of language. Pure
 * ASCII takes a byte loop; other text is repaired if ill-formed and then goes through ICU, scalar
 * by scalar for lower and upper case and as a whole for folding. An ICU failure ends the process.
 */
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>

#include "unicode/Unicode.h"
#include "unicode/Utf8Decode.h"

namespace unicode {
namespace {

enum class Mapping { lower, upper, fold };

// Appends to `out` and leaves what is there, which lets mapCase build its result piece by piece.
// The input must be short enough for int32_t.
void mapIcu(std::string_view valid, Mapping mapping, std::string& out) {
  icu::StringByteSink<std::string> sink(&out);
  const icu::StringPiece input(valid.data(), static_cast<int32_t>(valid.size()));
  UErrorCode status = U_ZERO_ERROR;
  // The root locale ("") gives the language-independent mappings.
  switch (mapping) {
    case Mapping::lower:
      icu::CaseMap::utf8ToLower("", 0, input, sink, nullptr, status);
      break;
    case Mapping::upper:
      icu::CaseMap::utf8ToUpper("", 0, input, sink, nullptr, status);
      break;
    case Mapping::fold:
      icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, input, sink, nullptr, status);
      break;
  }
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "fatal: ICU case mapping failed: %s\n", u_errorName(status));
    std::abort();
  }
}

// Lower and upper case map scalar by scalar: mapping one scalar alone applies no context rule
// (final sigma, soft-dotted i), as the platform's per-scalar mappings do.
std::string mapCase(std::string_view utf8, Mapping mapping) {
  const std::string valid = isValidUtf8(utf8) ? std::string(utf8) : repairUtf8(utf8);
  std::string out;
  // A first guess, not a limit: ß in upper case becomes SS, and other mappings can make the text
  // longer.
  out.reserve(valid.size());
  if (mapping == Mapping::fold) {
    // Folding passes the whole text to ICU, so its size is checked here; the loop below hands over
    // one scalar of at most four bytes.
    detail::requireIcuLength(valid.size());
    mapIcu(valid, mapping, out);
    return out;
  }
  const std::string_view text(valid);
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t scalar;
    const auto length = detail::decodeAt(text, pos, scalar);
    // ASCII inside mixed text is mapped inline, which saves an ICU call per letter.
    if (scalar < 0x80) {
      char c = static_cast<char>(scalar);
      if (mapping == Mapping::lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (mapping == Mapping::upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      out.push_back(c);
    } else {
      mapIcu(text.substr(pos, length), mapping, out);
    }
    pos += length;
  }
  return out;
}

// Changes letters in place, so the length stays the same. Bytes outside A-Z or a-z are kept.
std::string asciiMap(std::string_view text, bool lower) {
  std::string out(text);
  for (char& c : out) {
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!lower && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string lowercased(std::string_view utf8) {
  if (detail::isAscii(utf8)) return asciiMap(utf8, true);
  return mapCase(utf8, Mapping::lower);
}

std::string uppercased(std::string_view utf8) {
  if (detail::isAscii(utf8)) return asciiMap(utf8, false);
  return mapCase(utf8, Mapping::upper);
}

std::string caseFolded(std::string_view utf8) {
  // For ASCII, folding and lower case are the same mapping.
  if (detail::isAscii(utf8)) return asciiMap(utf8, true);
  return mapCase(utf8, Mapping::fold);
}

}  // namespace unicode
