/*
 * Derives both kinds of call id from a random UUID whose dashes are erased first, so that cutting
 * to nine characters cannot pick up the dash that follows the eighth digit.
 */
#include "VantrelCommon/tools/ToolCallIDs.h"

#include <algorithm>

#include "uuid/UUID.h"

namespace VantrelCommon {
namespace {

// The 32 capital hexadecimal digits of a random UUID.
std::string randomUUIDDigits() {
  auto digits = uuid::UUID::random().uuidString();
  std::erase(digits, '-');
  return digits;
}

}  // namespace

std::string randomToolCallID() {
  auto digits = randomUUIDDigits();
  std::transform(digits.begin(), digits.end(), digits.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return "call_" + digits;
}

std::string randomMistralToolCallID() {
  return randomUUIDDigits().substr(0, 9);
}

}  // namespace VantrelCommon
