/*
 * Wraps PCRE2 so that patterns written for two dialects behave as their sources expect. The
 * constructor rewrites tokenizer patterns, or sets ECMAScript options instead, and compiles the
 * result into a shared handle. findAll and search each allocate their own match data, so
 * concurrent calls share just the compiled code. replaceAll is built on findAll and therefore
 * leaves empty matches alone.
 */
#include "tokenizers/Regex.h"

#include <pcre2.h>

#include <cstdint>
#include <new>

#include "tokenizers/TokenizerError.h"

namespace tokenizers {

// Owns the compiled pattern; copies of a Regex share it through code_, and the last one frees it.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* data;
};

// The reference tokenizers' engine gives \s the White_Space property and \w the Unicode word
// class (alphabetic, marks, decimal digits, connector punctuation, joiners); PCRE2's own classes
// differ (U+180E is a space there, marks are not word characters), so patterns are rewritten.
std::string withReferenceClasses(std::string_view pattern) {
  // The list has no brackets of its own, so it can be put inside an existing class: \w+ becomes
  // [...]+ while [\w-] becomes [...-] with the same members.
  constexpr std::string_view kWord = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";
  std::string out;
  out.reserve(pattern.size() + 16);
  // Tracks whether the scan is between '[' and its closing ']', which decides if \w needs its own
  // brackets.
  bool inClass = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      // A quoted run is copied untouched, up to and including \E or to the end of the pattern, so
      // a literal "\s" inside it is not rewritten. literal() relies on this.
      if (e == 'Q') {
        const std::size_t end = pattern.find("\\E", i + 1);
        const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i - 1, stop - (i - 1)));
        // The loop's ++i then lands on the first character after the run.
        i = stop - 1;
      } else if (e == 's') {
        out.append(R"(\p{White_Space})");
      } else if (e == 'S') {
        out.append(R"(\P{White_Space})");
      } else if (e == 'w') {
        if (!inClass) out.push_back('[');
        out.append(kWord);
        if (!inClass) out.push_back(']');
      } else if (e == 'W' && !inClass) {
        out.append("[^").append(kWord).append("]");
      } else {
        // Other escapes keep both characters, so an escaped bracket such as \[ never changes
        // inClass.
        out.push_back(c);
        out.push_back(e);
      }
      continue;
    }
    if (!inClass && c == '[') {
      inClass = true;
      out.push_back(c);
      // A ']' right after '[' or '[^' is literal.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out.push_back(pattern[++i]);
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out.push_back(pattern[++i]);
      continue;
    }
    // A POSIX name such as [:alpha:] is copied in one go; otherwise its ']' would be taken for the
    // end of the surrounding class.
    if (inClass && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (inClass && c == ']') inClass = false;
    out.push_back(c);
  }
  return out;
}

[[noreturn]] void throwMatchFailure(int rc) {
  PCRE2_UCHAR buffer[256];
  pcre2_get_error_message(rc, buffer, sizeof buffer);
  throw TokenizerError(std::string("Regular expression matching failed: ") +
                       reinterpret_cast<const char*>(buffer));
}

// Steps over one lead byte and its continuation bytes (10xxxxxx): from 0 in a text starting with a
// two-byte "é" it returns 2. This keeps the next match offset on a scalar boundary.
std::size_t nextScalarEnd(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

Regex::Regex(std::string_view pattern, Syntax syntax) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  const bool ecmaScript = syntax == Syntax::ecmaScript;
  const std::string translated = ecmaScript ? std::string(pattern) : withReferenceClasses(pattern);
  pcre2_compile_context* context = nullptr;
  if (ecmaScript) {
    context = pcre2_compile_context_create(nullptr);
    if (context == nullptr) throw std::bad_alloc();
    pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
  }
  // PCRE2_UCP makes \d and \b follow Unicode properties; leaving it out for ECMAScript keeps \d,
  // \w and \s ASCII. PCRE2_DOLLAR_ENDONLY stops "$" from matching before a final newline.
  const std::uint32_t options =
      ecmaScript ? PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY : PCRE2_UTF | PCRE2_UCP;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()),
                                   translated.size(), options, &errorCode, &errorOffset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(errorCode, buffer, sizeof buffer);
    // The message quotes the caller's pattern, but the offset counts in the translated one, which
    // may be longer.
    throw TokenizerLoadError("Invalid regular expression \"" + std::string(pattern) +
                             "\" at offset " + std::to_string(errorOffset) + ": " +
                             reinterpret_cast<const char*>(buffer));
  }
  // Without JIT support the interpreter runs the same pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto owned = std::make_shared<Code>();
  owned->code = code;
  code_ = std::move(owned);
}

// Quotes the text with \Q...\E so its metacharacters lose their meaning. For a\Eb the result is
// \Qa\E\\E\Qb\E: the quote closes, an escaped backslash and an E follow, and a new quote opens.
Regex Regex::literal(std::string_view text) {
  std::string quoted = "\\Q";
  std::size_t from = 0;
  // \E cannot appear inside \Q...\E; close, add it escaped, reopen.
  for (std::size_t at; (at = text.find("\\E", from)) != std::string_view::npos; from = at + 2) {
    quoted.append(text.substr(from, at - from));
    quoted.append("\\E\\\\E\\Q");
  }
  quoted.append(text.substr(from));
  quoted.append("\\E");
  return Regex(quoted);
}

std::vector<Regex::Span> Regex::findAll(std::string_view text) const {
  std::vector<Span> spans;
  MatchData match(code_->code);
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t at = 0;
  while (at <= text.size()) {
    int rc =
        pcre2_match(code_->code, subject, text.size(), at, PCRE2_NO_UTF_CHECK, match.data, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) throwMatchFailure(rc);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
    std::size_t begin = ovector[0];
    std::size_t end = ovector[1];
    // For a* on "baa", the empty match at 0 moves the search to 1, {1, 3} is recorded, and the
    // empty match at 3 ends the loop.
    if (end <= begin) {
      // An empty match splits nothing; look again one scalar further.
      if (begin >= text.size()) break;
      at = nextScalarEnd(text, begin);
      continue;
    }
    spans.push_back({begin, end});
    at = end;
  }
  return spans;
}

bool Regex::search(std::string_view text) const {
  MatchData match(code_->code);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_NO_UTF_CHECK, match.data, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) throwMatchFailure(rc);
  return true;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const Span& span : findAll(text)) {
    out.append(text.substr(last, span.begin - last));
    out.append(replacement);
    last = span.end;
  }
  // Copies the tail after the last match, or the whole text when nothing matched.
  out.append(text.substr(last));
  return out;
}

}  // namespace tokenizers
