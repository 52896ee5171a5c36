#pragma once

// Fresh call ids for calls whose id is missing or already taken: "call_" followed by the 32
// lower-case hexadecimal digits of a random UUID, or, in the Mistral format, the first 9
// capital hexadecimal digits of one.

#include <string>

namespace VantrelCommon {

std::string randomToolCallID();
std::string randomMistralToolCallID();

}  // namespace VantrelCommon
