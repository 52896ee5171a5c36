#pragma once

// Unicode normalization as the reference tokenizers do it, with the reference's data
// (NormalizationTables.h) rather than ICU's newer tables: marks assigned after Unicode 9.0 have
// combining class 0, and characters assigned since neither decompose nor compose.

#include <string>
#include <string_view>

namespace tokenizers::text {

enum class NormalizationForm { nfc, nfd, nfkc, nfkd };

// The normalized form of valid UTF-8.
std::string normalized(std::string_view utf8, NormalizationForm form);

}  // namespace tokenizers::text
