/*
 * Turns a JSON tree into compact text in one recursive walk that appends to a single string; the
 * same template serves the sorted and the insertion-ordered tree. Member keys and string values
 * share one quoting routine, and finite doubles go through formatDouble. Beside the text, the walk
 * keeps a stack of the keys and indexes leading to the current value, which is read only when a
 * value is refused and then becomes the path of the thrown EncodingError. A refusal leaves by
 * exception, so callers get no partial text.
 */
#include "json/Writer.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <variant>
#include <vector>

#include "json/Encoder.h"
#include "unicode/Unicode.h"

namespace json {
namespace {

constexpr double kTwoTo54 = 18014398509481984.0;

// NaN has to be tested first: it compares false with 0 and would otherwise be named as negative
// infinity.
std::string nonFiniteDescription(double value) {
  const char* name = std::isnan(value) ? "Double.nan"
                     : value > 0       ? "Double.infinity"
                                       : "-Double.infinity";
  return std::string("Unable to encode ") + name + " directly in JSON.";
}

void appendQuoted(std::string& out, std::string_view text, const WriteOptions& options) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and miss the test below, hence
    // the cast.
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      char32_t scalar;
      // A length of 0 marks an ill-formed sequence. Only one byte is then skipped, so the loop
      // still advances and decoding resumes at the very next byte.
      const auto length = unicode::decodeWellFormed(text, pos, scalar);
      if (length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for each ill-formed byte
        ++pos;
      } else {
        out.append(text.substr(pos, length));
        pos += length;
      }
      continue;
    }
    ++pos;
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += options.escapeSlashes ? "\\/" : "/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
  }
  out.push_back('"');
}

// Keys of the members being written, turned into a coding path only when a value is refused.
using PathStep = std::variant<const std::string*, std::size_t>;

// The steps only point at keys inside the tree being written, so this must run while that tree is
// alive.
CodingPath toPath(const std::vector<PathStep>& steps) {
  CodingPath path;
  for (const auto& step : steps) {
    if (const auto* key = std::get_if<const std::string*>(&step)) {
      path.push_back(CodingKey::member(**key));
    } else {
      path.push_back(CodingKey::index(static_cast<int>(std::get<std::size_t>(step))));
    }
  }
  return path;
}

template <class J>
void writeValue(const J& value, std::string& out, std::vector<PathStep>& steps,
                const WriteOptions& options) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the int64 range, such as
      // 18446744073709551615, print unchanged.
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      const double number = value.template get<double>();
      // Checked here although formatDouble checks too, because only this function knows the path;
      // formatDouble would report an empty one.
      if (!std::isfinite(number)) throw EncodingError(toPath(steps), nonFiniteDescription(number));
      out += formatDouble(number);
      return;
    }
    case nlohmann::json::value_t::string:
      appendQuoted(out, value.template get_ref<const std::string&>(), options);
      return;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      std::size_t index = 0;
      for (const auto& element : value) {
        if (index > 0) out.push_back(',');
        // Each push is matched by a pop after the recursive call. For [1,[NaN]] the stack holds 1,
        // 0 when the value is refused.
        steps.emplace_back(index);
        writeValue(element, out, steps, options);
        steps.pop_back();
        ++index;
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // Iterates the tree's own object by reference, which keeps the address of key valid while it
      // sits on the stack.
      for (const auto& [key, member] : value.template get_ref<const typename J::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, key, options);
        out.push_back(':');
        steps.emplace_back(&key);
        writeValue(member, out, steps, options);
        steps.pop_back();
      }
      out.push_back('}');
      return;
    }
    default:
      throw EncodingError(toPath(steps), "Unable to encode a binary value in JSON.");
  }
}

template <class J>
std::string writeDocument(const J& value, const WriteOptions& options) {
  std::string out;
  std::vector<PathStep> steps;
  writeValue(value, out, steps, options);
  return out;
}

}  // namespace

std::string write(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return writeDocument(value, options);
}

std::string write(const nlohmann::json& value, const WriteOptions& options) {
  return writeDocument(value, options);
}

// Shortest round-trip digits; exponent form for magnitudes below 1e-4 or above 2^54, as the
// platform's number description does, with a trailing ".0" dropped.
std::string formatDouble(double value) {
  if (!std::isfinite(value)) throw EncodingError({}, nonFiniteDescription(value));
  char buffer[64];
  const double magnitude = std::fabs(value);
  // Zero is excluded so that it prints as "0" rather than in exponent form. Both bounds are
  // strict: 0.0001 stays fixed, while 0.00001 becomes "1e-05".
  const bool exponential = magnitude != 0 && (magnitude < 1e-4 || magnitude > kTwoTo54);
  const auto format = exponential ? std::chars_format::scientific : std::chars_format::fixed;
  // The result code needs no check: with these ranges the longest text is 24 characters, well
  // within the buffer.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

std::string quoted(std::string_view utf8, const WriteOptions& options) {
  std::string out;
  appendQuoted(out, utf8, options);
  return out;
}

// Goes through the float's shortest decimal text, so 0.1f becomes the double 0.1 and not
// 0.10000000149011612, the value a plain cast gives.
double floatAsDouble(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  double out = 0;
  std::from_chars(buffer, result.ptr, out);
  return out;
}

}  // namespace json
