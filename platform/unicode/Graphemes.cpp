/*
 * Splits UTF-8 text into grapheme clusters, the characters a reader sees, and reports their byte
 * offsets. graphemeBoundaries does the work and the other functions build on its list, which
 * ascends and ends with the size of the text. ASCII text avoids ICU; other text goes through a
 * break iterator kept per thread.
 */
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "unicode/Unicode.h"
#include "unicode/Utf8Decode.h"

namespace unicode {
namespace {

// One character break iterator per thread: ICU iterators are not shareable between threads.
icu::BreakIterator& characterIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
      std::fprintf(stderr, "fatal: ICU character break iterator unavailable: %s\n",
                   u_errorName(status));
      std::abort();
    }
    return it;
  }();
  return *iterator;
}

// ASCII text: every byte starts a character except the "\n" of "\r\n".
std::vector<std::size_t> asciiBoundaries(std::string_view text) {
  std::vector<std::size_t> out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i > 0 && text[i] == '\n' && text[i - 1] == '\r') continue;
    out.push_back(i);
  }
  // The end is added even for empty text, which gives the single entry 0 and a count of no
  // characters.
  out.push_back(text.size());
  return out;
}

}  // namespace

std::vector<std::size_t> graphemeBoundaries(std::string_view utf8) {
  if (detail::isAscii(utf8)) return asciiBoundaries(utf8);
  detail::requireIcuLength(utf8.size());
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  // A UText over UTF-8 reports positions in bytes, so the boundaries index the input directly
  // without conversion from UTF-16.
  utext_openUTF8(&text, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  auto& iterator = characterIterator();
  iterator.setText(&text, status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "fatal: ICU break iterator rejected text: %s\n", u_errorName(status));
    std::abort();
  }
  std::vector<std::size_t> out;
  for (int32_t b = iterator.first(); b != icu::BreakIterator::DONE; b = iterator.next()) {
    out.push_back(static_cast<std::size_t>(b));
  }
  // Leave the thread's iterator without a pointer into this text.
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &status);
  iterator.setText(&empty, status);
  utext_close(&empty);
  utext_close(&text);
  // Callers subtract one from the size of this list and cut up to its last entry, so the end must
  // be present whatever ICU returned.
  if (out.empty() || out.back() != utf8.size()) out.push_back(utf8.size());
  return out;
}

// The views point into `utf8` and are valid as long as its storage is.
std::vector<std::string_view> graphemeClusters(std::string_view utf8) {
  const auto bounds = graphemeBoundaries(utf8);
  std::vector<std::string_view> out;
  out.reserve(bounds.size() - 1);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    out.push_back(utf8.substr(bounds[i], bounds[i + 1] - bounds[i]));
  }
  return out;
}

std::size_t graphemeCount(std::string_view utf8) {
  return graphemeBoundaries(utf8).size() - 1;
}

bool isGraphemeBoundary(std::string_view utf8, std::size_t offset) {
  // Both ends are answered without splitting the text.
  if (offset == 0 || offset == utf8.size()) return true;
  if (offset > utf8.size()) return false;
  const auto bounds = graphemeBoundaries(utf8);
  // Binary search relies on the boundaries being in ascending order.
  return std::binary_search(bounds.begin(), bounds.end(), offset);
}

}  // namespace unicode
