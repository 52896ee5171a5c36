#pragma once

// The check of a guided answer against its schema once the grammar has ended: the grammar engine
// enforces only part of JSON Schema (see SchemaKeywordSupport.h), so what it accepted is read
// back and validated before it may count as an answer.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/validation/ExactNumbers.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace GuidedGeneration {

// Why `text` is no document of `schema`: not JSON, a member key repeated in one object, a
// violation (its path, requirement and keyword, "$.x must be greater than 5 (exclusiveMinimum)"),
// or a part of the schema the check cannot decide. Nothing when the document satisfies it.
// Numbers compare as written: an integer literal is an integer at any magnitude and compares
// exactly, in the answer and, given `schemaNumbers` (the schema's text's exactIntegerLiterals),
// in the schema.
std::optional<std::string> answerViolation(
    std::string_view text, const VantrelCommon::LooseValue& schema,
    const VantrelCommon::ExactTreeNumbers* schemaNumbers = nullptr);

}  // namespace GuidedGeneration
