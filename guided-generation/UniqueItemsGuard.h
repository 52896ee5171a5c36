#pragma once

// Keeps a schema's answer from repeating a string item where the schema asks for unique items.
// The grammar leaves "uniqueItems" out, so a model made to write more items than it meant to
// (minItems) tends to write one it wrote before, often the empty string the closing phases lead
// to, and the answer check then refuses the whole answer. The guard follows the document's text
// and the schema nodes of its arrays (through "properties", "additionalProperties", "items",
// "prefixItems" and references inside the schema; an array below anything else is not guarded):
// while the string item being written equals an earlier item of an array that asks for unique
// items, the tokens that would close it are taken out of the step's mask, so it goes on into
// another string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/tools/values/LooseValue.h"
#include "guided-generation/GrammarConstraint.h"

namespace GuidedGeneration {

class UniqueItemsGuard {
 public:
  // The schema must outlive the guard.
  UniqueItemsGuard(const VantrelCommon::LooseValue& schema,
                   const VantrelCommon::Tokenizer& tokenizer);

  void append(std::string_view text);
  // The mask without the tokens that would close a repeated item, when the text stands inside
  // one and the grammar allows some other token; otherwise nothing.
  std::optional<MaskResult> narrowed(const MaskResult& mask, std::int64_t vocabSize);

 private:
  struct Frame {
    bool array = false;
    const VantrelCommon::LooseValue* schema = nullptr;  // null: not followed
    bool unique = false;
    std::size_t index = 0;
    std::string key;
    bool expectingKey = false;
    std::vector<std::string> strings;  // the array's string items so far, as written
  };
  const VantrelCommon::LooseValue* resolved(const VantrelCommon::LooseValue* node) const;
  const VantrelCommon::LooseValue* childSchema() const;
  bool closes(std::int64_t id);

  const VantrelCommon::LooseValue& root_;
  const VantrelCommon::Tokenizer& tokenizer_;
  bool enabled_ = false;
  bool broken_ = false;  // text the guard does not follow: it stops guarding
  std::vector<Frame> frames_;
  bool inString_ = false;
  bool escaped_ = false;
  bool stringIsItem_ = false;
  std::string string_;
  std::unordered_map<std::int64_t, bool> closing_;
};

}  // namespace GuidedGeneration
