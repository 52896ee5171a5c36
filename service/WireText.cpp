/*
 * Compares texts by their NFD forms and reads UUIDs from JSON strings, reporting text that fails
 * to parse as corrupted data.
 */
#include "service/WireText.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace service {

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Byte-equal texts are settled before ICU is needed.
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  auto normalize = [&](std::string_view text) {
    return nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size())),
                          status);
  };
  icu::UnicodeString left = normalize(a);
  icu::UnicodeString right = normalize(b);
  // Both conversions share status, so a failure in either makes the texts unequal.
  return U_SUCCESS(status) && left == right;
}

}  // namespace service

uuid::UUID json::Decoding<uuid::UUID>::decode(const json::Decoder& decoder) {
  const std::string text = decoder.decodeString();
  auto id = uuid::UUID::parse(text);
  if (!id) {
    throw decoder.dataCorruptedError("Attempted to decode UUID from invalid UUID string.");
  }
  return *id;
}
