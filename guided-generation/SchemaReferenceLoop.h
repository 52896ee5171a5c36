#pragma once

// The "$ref" loops of a JSON schema: a schema that, through "$ref" and the keywords that apply
// further schemas to the same value (allOf, anyOf, oneOf, not, if, then, else, dependentSchemas),
// comes back to itself before any value is described. No document can be checked against such a
// schema, and the grammar engine compiles it into a grammar that accepts nothing. References into
// properties or items are a value further down, and are not loops.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace GuidedGeneration {

// The JSON pointer of a schema on a loop (the first found, in document order), or none. Only
// references inside the document ("#", "#/..." pointers) are followed.
std::optional<std::string> findReferenceLoop(const nlohmann::json& schema);

}  // namespace GuidedGeneration
