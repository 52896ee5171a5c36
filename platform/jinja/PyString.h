#pragma once

// Python str semantics over UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja::detail {

// str.strip / lstrip / rstrip; chars absent means whitespace.
std::string pyStrip(std::string_view s, const std::optional<std::string>& chars, bool left,
                    bool right);
// str.split / rsplit; sep absent means runs of whitespace.
std::vector<std::string> pySplit(std::string_view s, const std::optional<std::string>& sep,
                                 std::int64_t maxsplit, bool fromRight);
std::vector<std::string> pySplitlines(std::string_view s, bool keepends);
// The case methods, with Python's own case data (PyCase.cpp): full mappings, titlecase for
// title and capitalize, the final sigma rule wherever lower case is made.
std::string pyUpper(std::string_view s);
std::string pyLower(std::string_view s);
std::string pyCasefold(std::string_view s);
std::string pyTitle(std::string_view s);
std::string pyCapitalize(std::string_view s);
std::string pySwapcase(std::string_view s);
// str.replace; the size of the result is checked against the render's limit before it is built.
std::string pyReplace(std::string_view s, std::string_view old, std::string_view replacement,
                      std::int64_t count);
// str.find / rfind over code point indices; -1 when absent.
std::int64_t pyFind(std::string_view s, std::string_view sub, std::optional<std::int64_t> start,
                    std::optional<std::int64_t> end, bool fromRight);
std::int64_t pyCount(std::string_view s, std::string_view sub, std::optional<std::int64_t> start,
                     std::optional<std::int64_t> end);
// The code points [start, end) of s after Python's index normalisation.
std::string pySubstr(std::string_view s, std::optional<std::int64_t> start,
                     std::optional<std::int64_t> end);
// Bytes of `s` padded to `width` code points with a fill character of `fillBytes` bytes.
std::size_t pyPaddedSize(std::string_view s, std::int64_t width, std::size_t fillBytes);
std::string pyCenter(std::string_view s, std::int64_t width, std::string_view fill);
std::string pyLjust(std::string_view s, std::int64_t width, std::string_view fill, bool right);

// str.expandtabs: tabs to spaces up to the next multiple of tabsize, columns counted in code
// points from each line start.
std::string pyExpandtabs(std::string_view s, std::int64_t tabsize);
// str.encode and bytes.decode for the UTF-8, ASCII and Latin-1 codecs with the strict, ignore,
// replace, backslashreplace and xmlcharrefreplace (encoding only) error handlers.
std::string pyEncode(std::string_view s, const std::string& encoding, const std::string& errors);
std::string pyDecode(std::string_view bytes, const std::string& encoding,
                     const std::string& errors);

enum class CharClass { Space, Alpha, Digit, Decimal, Numeric, Alnum, Upper, Lower, Title };
bool pyIsClass(std::string_view s, CharClass c);
// isupper, islower and istitle (CharClass Upper, Lower and Title) over Python's case properties.
bool pyIsCaseClass(std::string_view s, CharClass c);

}  // namespace jinja::detail
