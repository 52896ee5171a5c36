/*
 * Converts UTF-8 text to one of the four Unicode normalization forms, or tells whether it is
 * already in one, using ICU. ASCII text is the same in all four and returns early. Ill-formed text
 * is repaired before conversion but counts as not normalized when tested.
 */
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <cstdio>
#include <cstdlib>

#include "unicode/Unicode.h"
#include "unicode/Utf8Decode.h"

namespace unicode {
namespace {

// The instances are shared singletons owned by ICU, so the reference stays usable and must not be
// deleted.
const icu::Normalizer2& normalizer(NormalizationForm form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = nullptr;
  switch (form) {
    case NormalizationForm::nfc:
      instance = icu::Normalizer2::getNFCInstance(status);
      break;
    case NormalizationForm::nfd:
      instance = icu::Normalizer2::getNFDInstance(status);
      break;
    case NormalizationForm::nfkc:
      instance = icu::Normalizer2::getNFKCInstance(status);
      break;
    case NormalizationForm::nfkd:
      instance = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || instance == nullptr) {
    std::fprintf(stderr, "fatal: ICU normalizer unavailable: %s\n", u_errorName(status));
    std::abort();
  }
  return *instance;
}

}  // namespace

std::string normalize(std::string_view utf8, NormalizationForm form) {
  if (detail::isAscii(utf8)) return std::string(utf8);
  // Refuses oversized input before the validity scan and the copy are made.
  detail::requireIcuLength(utf8.size());
  const std::string valid = isValidUtf8(utf8) ? std::string(utf8) : repairUtf8(utf8);
  // Repair can triple the size of ill-formed input.
  detail::requireIcuLength(valid.size());
  std::string out;
  out.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  normalizer(form).normalizeUTF8(
      0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink, nullptr, status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "fatal: ICU normalization failed: %s\n", u_errorName(status));
    std::abort();
  }
  return out;
}

bool isNormalized(std::string_view utf8, NormalizationForm form) {
  if (detail::isAscii(utf8)) return true;
  // normalize would change such text by repairing it, so it cannot count as normalized.
  if (!isValidUtf8(utf8)) return false;
  detail::requireIcuLength(utf8.size());
  UErrorCode status = U_ZERO_ERROR;
  const bool result = normalizer(form).isNormalizedUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), status);
  // An ICU failure here reads as false, whereas normalize ends the process.
  return U_SUCCESS(status) && result;
}

}  // namespace unicode
