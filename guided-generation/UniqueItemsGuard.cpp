/*
 * Follows generated JSON text one character at a time and narrows a token mask while a repeated
 * string item is being written. append() keeps a stack of open objects and arrays, each paired
 * with its schema node, along with the state of the current string. narrowed() reads that state,
 * so the text chosen so far must have been appended before it is called.
 */
#include "guided-generation/UniqueItemsGuard.h"

#include <algorithm>

#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "guided-generation/WhitespaceTokenBias.h"

namespace GuidedGeneration {
namespace {

using VantrelCommon::LooseValue;

// Bounds the references followed for one node, so a chain that circles back ends without a schema.
constexpr int kMaxReferences = 8;

// Looks through the whole schema once to decide whether text is tracked at all; which arrays are
// guarded is decided per frame.
bool asksForUniqueItems(const LooseValue& node) {
  if (node.is_object()) {
    if (const auto* unique = VantrelCommon::looseEntry(node, "uniqueItems");
        unique && unique->is_boolean() && unique->get<bool>()) {
      return true;
    }
  }
  if (node.is_object() || node.is_array()) {
    return std::any_of(node.begin(), node.end(),
                       [](const LooseValue& child) { return asksForUniqueItems(child); });
  }
  return false;
}

}  // namespace

UniqueItemsGuard::UniqueItemsGuard(const LooseValue& schema,
                                   const VantrelCommon::Tokenizer& tokenizer)
    : root_(schema), tokenizer_(tokenizer), enabled_(asksForUniqueItems(schema)) {}

const LooseValue* UniqueItemsGuard::resolved(const LooseValue* node) const {
  for (int hop = 0; node != nullptr && hop <= kMaxReferences; ++hop) {
    if (!node->is_object()) return nullptr;
    for (const char* combinator : {"anyOf", "oneOf", "allOf"}) {
      if (node->contains(combinator)) return nullptr;
    }
    const auto* reference = VantrelCommon::looseEntry(*node, "$ref");
    if (reference == nullptr) return node;
    node = VantrelCommon::ToolSchemaValidator::referencedSchema(root_, *reference);
  }
  return nullptr;
}

// Finds the schema of the value about to open, so it must run before that value's own frame is
// pushed: the top frame is still its parent. With two "prefixItems", indexes 0 and 1 use them and
// index 2 falls to "items".
const LooseValue* UniqueItemsGuard::childSchema() const {
  if (frames_.empty()) return resolved(&root_);
  const Frame& top = frames_.back();
  if (top.schema == nullptr) return nullptr;
  if (top.array) {
    if (const auto* prefix = VantrelCommon::looseEntry(*top.schema, "prefixItems");
        prefix && prefix->is_array() && top.index < prefix->size()) {
      return resolved(&(*prefix)[top.index]);
    }
    const auto* items = VantrelCommon::looseEntry(*top.schema, "items");
    return items && items->is_object() ? resolved(items) : nullptr;
  }
  if (const auto* properties = VantrelCommon::looseEntry(*top.schema, "properties");
      properties && properties->is_object()) {
    if (const auto* member = VantrelCommon::looseEntry(*properties, top.key)) {
      return resolved(member);
    }
  }
  const auto* additional = VantrelCommon::looseEntry(*top.schema, "additionalProperties");
  return additional && additional->is_object() ? resolved(additional) : nullptr;
}

void UniqueItemsGuard::append(std::string_view text) {
  if (!enabled_) return;
  for (const char c : text) {
    if (broken_) return;
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
        // Escapes are kept as written, so items are compared by their spelling in the text.
        string_.push_back(c);
      } else if (c == '\\') {
        escaped_ = true;
        string_.push_back(c);
      } else if (c == '"') {
        inString_ = false;
        // Only the first string after "{" or "," is a key; clearing the flag makes the next one a
        // value.
        if (!frames_.empty() && !frames_.back().array && frames_.back().expectingKey) {
          frames_.back().key = string_;
          frames_.back().expectingKey = false;
        } else if (stringIsItem_) {
          frames_.back().strings.push_back(string_);
        }
      } else {
        string_.push_back(c);
      }
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        string_.clear();
        stringIsItem_ = !frames_.empty() && frames_.back().array;
        break;
      case '{':
      case '[': {
        Frame frame;
        frame.array = c == '[';
        frame.schema = childSchema();
        frame.expectingKey = !frame.array;
        if (frame.array && frame.schema) {
          const auto* unique = VantrelCommon::looseEntry(*frame.schema, "uniqueItems");
          frame.unique = unique && unique->is_boolean() && unique->get<bool>();
        }
        frames_.push_back(std::move(frame));
        break;
      }
      case '}':
      case ']':
        if (frames_.empty()) {
          broken_ = true;
        } else {
          frames_.pop_back();
        }
        break;
      case ',':
        if (frames_.empty()) {
          broken_ = true;
        } else if (frames_.back().array) {
          ++frames_.back().index;
        } else {
          frames_.back().expectingKey = true;
        }
        break;
      default:
        break;
    }
  }
}

// Scans from an unescaped state, which narrowed() ensures by returning early after a pending
// backslash; the cached answer therefore depends on the id alone. A token of a backslash and a
// quote does not close, while a quote and a comma do.
bool UniqueItemsGuard::closes(std::int64_t id) {
  const auto found = closing_.find(id);
  if (found != closing_.end()) return found->second;
  bool closing = false;
  if (const auto token = tokenizer_.convertIdToToken(id)) {
    const std::string bytes = WhitespaceTokenBias::tokenBytes(*token);
    bool escaped = false;
    for (const char c : bytes) {
      if (c == '"' && !escaped) {
        closing = true;
        break;
      }
      escaped = !escaped && c == '\\';
    }
  }
  closing_.emplace(id, closing);
  return closing;
}

std::optional<MaskResult> UniqueItemsGuard::narrowed(const MaskResult& mask,
                                                     std::int64_t vocabSize) {
  if (!enabled_ || broken_ || !inString_ || escaped_ || !stringIsItem_ || !mask.needsApply) {
    return std::nullopt;
  }
  const Frame& top = frames_.back();
  // After ["a","a the current string equals an earlier item, so closing is barred; after ["a","ab
  // it is not.
  if (!top.unique ||
      std::find(top.strings.begin(), top.strings.end(), string_) == top.strings.end()) {
    return std::nullopt;
  }
  MaskResult out = mask;
  bool other = false;
  for (std::size_t word = 0; word < out.mask.size(); ++word) {
    for (int bit = 0; bit < 32; ++bit) {
      // Each word covers 32 ids: bit 5 of word 1 is id 37.
      const auto id = static_cast<std::int64_t>(word * 32 + static_cast<std::size_t>(bit));
      if (id >= vocabSize || !((out.mask[word] >> bit) & 1)) continue;
      if (closes(id)) {
        out.mask[word] &= ~static_cast<std::int32_t>(1u << bit);
      } else {
        other = true;
      }
    }
  }
  // If only closing tokens were allowed, the narrowed mask would leave nothing to choose, so the
  // caller gets none.
  if (!other) return std::nullopt;
  return out;
}

}  // namespace GuidedGeneration
