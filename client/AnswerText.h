#pragma once

#include <string>

namespace client {

// What the client prints of a response's text. An answer under a JSON schema is a JSON
// document: one that is a single string prints as that string's text (the sentence, not its
// quotes and escapes); any other document, and every free answer, prints as it came.
std::string answerText(const std::string& text, bool underSchema);

}  // namespace client
