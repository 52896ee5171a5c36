/*
 * Recovers the exact values of numbers that a parsed tree or a JSONValue holds only as doubles.
 * The source text is walked a second time beside the tree to note where each number literal
 * stands; integer literals are then read from those spans as Decimals and carried over to the
 * matching parts of the JSONValue. The tables are keyed by node address, so the tree and the value
 * must stay alive, unmoved and unchanged while a table is in use.
 */
#include "VantrelCommon/tools/validation/ExactNumbers.h"

#include <string>

#include "json/Parse.h"

namespace VantrelCommon {
namespace {

// A walk over the text beside the tree read from it: each value of the text with its node (none
// where the tree holds no such value). It stops at anything that is not strict JSON.
class Walk {
 public:
  using Spans = std::unordered_map<const LooseValue*, LiteralSpan>;
  Walk(std::string_view text, Spans& out) : text_(text), out_(out) {}

  // False ends the whole walk, but spans noted before that stay in the table. Text with a null
  // node is walked all the same, because the position must pass it to reach the values behind it.
  bool value(const LooseValue* node) {
    skipSpace();
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '{') return object(node);
    if (c == '[') return array(node);
    if (c == '"') return string().has_value();
    if (c == '-' || (c >= '0' && c <= '9')) return number(node);
    while (at_ < text_.size() && text_[at_] >= 'a' && text_[at_] <= 'z') ++at_;
    // The words true, false and null hold no number, so their letters are skipped without checking
    // what they spell.
    return true;
  }

 private:
  void skipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool object(const LooseValue* node) {
    ++at_;
    skipSpace();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      skipSpace();
      const auto key = string();
      if (!key) return false;
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      // A key written twice: the tree holds the last value, which comes last here too.
      const LooseValue* member = node && node->is_object() ? looseEntry(*node, *key) : nullptr;
      if (!value(member)) return false;
      skipSpace();
      if (at_ >= text_.size()) return false;
      if (text_[at_++] == '}') return true;
      if (text_[at_ - 1] != ',') return false;
    }
  }

  bool array(const LooseValue* node) {
    ++at_;
    skipSpace();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      // The bound matters when a key is written twice: in {"a": [1, 2], "a": [3]} the tree's array
      // has one element, so the 2 gets no node.
      const LooseValue* element =
          node && node->is_array() && index < node->size() ? &(*node)[index] : nullptr;
      if (!value(element)) return false;
      skipSpace();
      if (at_ >= text_.size()) return false;
      if (text_[at_++] == ']') return true;
      if (text_[at_ - 1] != ',') return false;
    }
  }

  // The string's value; its escapes read by the JSON reader.
  std::optional<std::string> string() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = at_++;
    bool escapes = false;
    while (at_ < text_.size() && text_[at_] != '"') {
      if (text_[at_] == '\\') {
        escapes = true;
        ++at_;
      }
      ++at_;
    }
    // A backslash as the last character moves the position one past the size, hence >= and not ==.
    if (at_ >= text_.size()) return std::nullopt;
    ++at_;
    const auto token = text_.substr(start, at_ - start);
    if (!escapes) return std::string(token.substr(1, token.size() - 2));
    try {
      const auto parsed = json::parseOrdered(token);
      if (parsed.is_string()) return parsed.get<std::string>();
    } catch (const json::ParseError&) {
    }
    return std::nullopt;
  }

  bool number(const LooseValue* node) {
    const std::size_t start = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (!(c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9'))) {
        break;
      }
      ++at_;
    }
    // Both literals of {"a": 1, "a": 22} meet the same node; overwriting leaves the span of the
    // 22, the value the tree holds.
    if (node != nullptr && node->is_number()) {
      out_.insert_or_assign(node, LiteralSpan{start, at_ - start});
    }
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  Spans& out_;
};

void collect(const LooseValue& tree, const JSONValue& value, const ExactTreeNumbers& exact,
             ExactValueNumbers& out) {
  if (tree.is_number()) {
    // Only doubles can have lost digits; a number of another kind needs no entry.
    if (value.kind() != JSONValue::Kind::floating) return;
    if (const auto found = exact.find(&tree); found != exact.end()) {
      out.emplace(&value, found->second);
    } else if (tree.is_number_unsigned()) {
      // The tree can hold 9223372036854775809 as an unsigned integer, while the nearest double is
      // 9223372036854775808; the exact value is therefore taken from the tree.
      out.emplace(&value, Decimal::fromUnsigned(tree.get<std::uint64_t>()));
    }
  } else if (tree.is_array() && value.kind() == JSONValue::Kind::array) {
    const auto& elements = value.arrayValue();
    for (std::size_t i = 0; i < tree.size() && i < elements.size(); ++i) {
      collect(tree[i], elements[i], exact, out);
    }
  } else if (tree.is_object() && value.kind() == JSONValue::Kind::object) {
    const auto& members = value.objectValue();
    for (const auto& [key, member] : tree.items()) {
      if (const auto found = members.find(key); found != members.end()) {
        collect(member, found->second, exact, out);
      }
    }
  }
}

}  // namespace

std::unordered_map<const LooseValue*, LiteralSpan> numberLiterals(std::string_view text,
                                                                  const LooseValue& tree) {
  std::unordered_map<const LooseValue*, LiteralSpan> spans;
  // A leading UTF-8 byte order mark is not JSON and would stop the walk at once. The spans are
  // shifted back afterwards, so a number right behind the mark has offset 3 in the caller's text.
  const std::size_t mark = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  Walk(text.substr(mark), spans).value(&tree);
  for (auto& [node, span] : spans) span.offset += mark;
  return spans;
}

ExactTreeNumbers exactIntegerLiterals(std::string_view text, const LooseValue& tree) {
  ExactTreeNumbers out;
  for (const auto& [node, span] : numberLiterals(text, tree)) {
    // Integers that the tree keeps as integers are exact already. One such as 18446744073709551617
    // exceeds 64 bits and is held as the double 18446744073709551616, so its digits are read again
    // from the text.
    if (!node->is_number_float()) continue;
    if (auto exact = Decimal::fromIntegerText(text.substr(span.offset, span.length))) {
      out.emplace(node, *exact);
    }
  }
  return out;
}

ExactValueNumbers exactValueNumbers(const LooseValue& tree, const JSONValue& value,
                                    const ExactTreeNumbers& exact) {
  ExactValueNumbers out;
  collect(tree, value, exact, out);
  return out;
}

}  // namespace VantrelCommon
