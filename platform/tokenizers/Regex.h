#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

// A Unicode regular expression (PCRE2 with UTF, JIT-compiled when available), compiled once and
// shared. Matching is const and may run on any thread.
class Regex {
 public:
  struct Span {
    std::size_t begin;
    std::size_t end;
  };

  enum class Syntax {
    // The reference tokenizers' patterns: Unicode classes (\s White_Space, \w the Unicode word
    // class, \d any decimal digit).
    tokenizer,
    // JSON Schema's patterns, written for ECMAScript: ASCII \d, \w and \s, \uXXXX and \u{...}
    // escapes, and "$" only at the very end.
    ecmaScript,
  };

  // Throws TokenizerLoadError when the pattern does not compile.
  explicit Regex(std::string_view pattern, Syntax syntax = Syntax::tokenizer);
  // A pattern that matches the text literally.
  static Regex literal(std::string_view text);

  // Every non-empty, non-overlapping match in `text` (valid UTF-8), left to right. Throws
  // TokenizerError when the engine gives up (match or stack limit).
  std::vector<Span> findAll(std::string_view text) const;
  // Whether the pattern matches anywhere in `text` (valid UTF-8), an empty match included. Throws
  // TokenizerError when the engine gives up.
  bool search(std::string_view text) const;
  // `text` with every match replaced by `replacement` (taken literally).
  std::string replaceAll(std::string_view text, std::string_view replacement) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace tokenizers
