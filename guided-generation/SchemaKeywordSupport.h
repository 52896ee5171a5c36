#pragma once

// What the grammar engine makes of each JSON Schema keyword, and the refusal of the schemas whose
// keywords it would not enforce. The table was found by probing the pinned engine with values
// each keyword must reject and accept (the keyword probe test holds them), not from its
// documentation. Keywords the engine loosens are accepted: every answer is checked against its
// schema once the grammar ends, and that check catches what they let through.

#include <span>
#include <string_view>

#include "VantrelCommon/tools/values/LooseValue.h"

namespace GuidedGeneration {

enum class Enforcement {
  // The grammar admits exactly the values the keyword admits (or fewer).
  enforced,
  // The grammar admits some values the keyword rejects; the answer check catches them.
  loosened,
  // The grammar leaves the keyword out: refused.
  ignored,
  // The grammar enforces it, but the answer check cannot check it: refused.
  unchecked,
};

struct KeywordSupport {
  std::string_view keyword;
  Enforcement enforcement;
};

// Every keyword of JSON Schema that constrains a value, once. Any other member of a schema node
// is an annotation ("title", "description", "examples", "default", "$comment", unknown words)
// and is never refused.
std::span<const KeywordSupport> schemaKeywordSupport();

// Throws GrammarError::invalidJSONSchema for the first keyword, in the engine's own reading
// order, that the engine would not enforce where it stands: a refused keyword, "allOf" with more
// than one subschema, a keyword beside "$ref", "anyOf", "oneOf" or "allOf" (the engine follows
// those alone), a length or pattern beside a format or a length beside a pattern (the engine
// keeps only the first), and a keyword of one kind of value in a node that names no type and is
// read as another kind or as any value. The message names the keyword and its place as a JSON
// pointer: "multipleOf at /properties/count is not supported". Also refused, since the answer
// check could decide no answer under them: a "$ref" to anything but a place inside the schema
// ("#anchor", another document), one that names no place, or one the engine and the check follow
// to different places, a "pattern" that the check's regular expression engine cannot compile, the
// keywords of older drafts the check does not read ("additionalItems", "divisibleBy", "disallow",
// "extends"), and a "$id" in any schema below the root (both resolve references from the root,
// where JSON Schema resolves those under such an identifier against it; refused first, wherever it
// stands). Nodes that the engine rejects on its own are left to it.
void refuseUnenforcedKeywords(const VantrelCommon::LooseValue& schema);

}  // namespace GuidedGeneration
