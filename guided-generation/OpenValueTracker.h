#pragma once

// Where the text of a JSON document written so far stands, as far as closing it is concerned:
// which kind of closing character would end the open value (and so, in the end, the document)
// from here. The guided loop feeds it every emitted piece and narrows its closing bias with it.

#include <string_view>

namespace GuidedGeneration {

class OpenValueTracker {
 public:
  enum class Position {
    // A value or a key may begin (the start, after "[", "{", ":" or ","), or a number still needs
    // a digit ("-", "1.", "1e"): a digit begins or completes the shortest number, a quote the
    // shortest string, a bracket closes an empty container.
    valueExpected,
    // Inside a string: only its closing quote ends it; a digit or a bracket only lengthens it.
    inString,
    // Right after a backslash inside a string: the next character is escaped and closes nothing.
    inEscape,
    // A value that may end here (a number after a digit, a literal, a closed string or
    // container): only a bracket or the end of the document closes; another digit only
    // lengthens the number.
    valueWritten,
    // Text that is no JSON (a grammar of another kind): no position is known.
    unknown,
  };

  void append(std::string_view text);
  Position position() const { return position_; }

 private:
  Position position_ = Position::valueExpected;
  // The last character outside strings was part of a number, or of a literal word.
  bool number_ = false;
  bool word_ = false;
};

}  // namespace GuidedGeneration
