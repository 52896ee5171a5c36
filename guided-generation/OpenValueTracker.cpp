#include "guided-generation/OpenValueTracker.h"

namespace GuidedGeneration {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

void OpenValueTracker::append(std::string_view text) {
  for (const char c : text) {
    switch (position_) {
      case Position::inString:
        if (c == '"') position_ = Position::valueWritten;
        if (c == '\\') position_ = Position::inEscape;
        continue;
      case Position::inEscape:
        position_ = Position::inString;
        continue;
      default:
        break;
    }
    const bool number = number_;
    const bool word = word_;
    number_ = false;
    word_ = false;
    if (c == '"') {
      position_ = Position::inString;
    } else if (c == '{' || c == '[' || c == ':' || c == ',') {
      position_ = Position::valueExpected;
    } else if (c == '}' || c == ']') {
      position_ = Position::valueWritten;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // Ends a number or a literal; the position stays.
    } else if (isDigit(c) && (number || position_ == Position::valueExpected)) {
      number_ = true;
      position_ = Position::valueWritten;
    } else if ((c == '-' || c == '+') && (number || position_ == Position::valueExpected)) {
      // A sign begins a number or follows its exponent mark: a digit must come.
      number_ = true;
      position_ = Position::valueExpected;
    } else if ((c == '.' || c == 'e' || c == 'E') && number) {
      number_ = true;
      position_ = Position::valueExpected;
    } else if (isLetter(c) && (word || position_ == Position::valueExpected)) {
      // true, false, null: the grammar writes the rest of the word.
      word_ = true;
      position_ = Position::valueWritten;
    } else {
      position_ = Position::unknown;
    }
  }
}

}  // namespace GuidedGeneration
