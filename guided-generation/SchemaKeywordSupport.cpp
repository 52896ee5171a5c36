#include "guided-generation/SchemaKeywordSupport.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "guided-generation/GrammarError.h"

namespace GuidedGeneration {
namespace {

using VantrelCommon::LooseValue;
using VantrelCommon::ToolSchemaValidator;
using E = Enforcement;

// The keywords by the kind of value they constrain; the others apply to every kind.
enum class Applies { any, string, number, array, object };

struct Keyword {
  KeywordSupport support;
  Applies applies;
};

constexpr std::array<Keyword, 41> kKeywords = {{
    {{"type", E::enforced}, Applies::any},
    {{"enum", E::enforced}, Applies::any},
    {{"const", E::enforced}, Applies::any},
    {{"anyOf", E::enforced}, Applies::any},
    // The engine reads it as "anyOf": a value two subschemas admit passes.
    {{"oneOf", E::loosened}, Applies::any},
    // One subschema is followed; with more the engine admits any value (refused below).
    {{"allOf", E::enforced}, Applies::any},
    // Only to a place inside the schema ("#", "#/..."); any other reference admits any value and
    // is refused below.
    {{"$ref", E::enforced}, Applies::any},
    {{"not", E::ignored}, Applies::any},
    {{"if", E::ignored}, Applies::any},
    {{"then", E::ignored}, Applies::any},
    {{"else", E::ignored}, Applies::any},
    {{"$dynamicRef", E::ignored}, Applies::any},
    {{"$recursiveRef", E::ignored}, Applies::any},
    {{"minLength", E::enforced}, Applies::string},
    {{"maxLength", E::enforced}, Applies::string},
    {{"pattern", E::enforced}, Applies::string},
    // Number bounds become regular expressions that can admit values beyond them, and an
    // exclusive bound of a number admits the bound itself.
    {{"minimum", E::loosened}, Applies::number},
    {{"maximum", E::loosened}, Applies::number},
    {{"exclusiveMinimum", E::loosened}, Applies::number},
    {{"exclusiveMaximum", E::loosened}, Applies::number},
    {{"multipleOf", E::ignored}, Applies::number},
    {{"items", E::enforced}, Applies::array},
    {{"prefixItems", E::enforced}, Applies::array},
    {{"minItems", E::enforced}, Applies::array},
    {{"maxItems", E::enforced}, Applies::array},
    // Left out of the grammar, so an answer may repeat an item; the answer check catches it.
    {{"uniqueItems", E::loosened}, Applies::array},
    {{"contains", E::ignored}, Applies::array},
    {{"minContains", E::ignored}, Applies::array},
    {{"maxContains", E::ignored}, Applies::array},
    // Enforced as "items" when that is absent.
    {{"unevaluatedItems", E::unchecked}, Applies::array},
    {{"properties", E::enforced}, Applies::object},
    {{"required", E::enforced}, Applies::object},
    {{"additionalProperties", E::enforced}, Applies::object},
    {{"minProperties", E::enforced}, Applies::object},
    {{"maxProperties", E::enforced}, Applies::object},
    // Enforced, with "properties" and "required" beside them left out.
    {{"patternProperties", E::unchecked}, Applies::object},
    {{"propertyNames", E::unchecked}, Applies::object},
    {{"unevaluatedProperties", E::unchecked}, Applies::object},
    {{"dependentRequired", E::ignored}, Applies::object},
    {{"dependentSchemas", E::ignored}, Applies::object},
    {{"dependencies", E::ignored}, Applies::object},
}};

// The formats the engine turns into a pattern of its own (their shape only: "format" itself is an
// annotation, as JSON Schema has it by default), in place of "pattern" and the lengths.
// Keywords of older drafts that the answer check does not check either: beside them it could
// decide no answer.
constexpr std::array<std::string_view, 4> kUncheckedOlderKeywords = {
    "additionalItems", "divisibleBy", "disallow", "extends"};

constexpr std::array<std::string_view, 14> kEngineFormats = {
    "email",         "date",
    "time",          "date-time",
    "duration",      "ipv4",
    "ipv6",          "hostname",
    "uuid",          "uri",
    "uri-reference", "uri-template",
    "json-pointer",  "relative-json-pointer",
};

std::string place(const std::string& pointer) {
  return pointer.empty() ? "the root" : pointer;
}

std::string pointerPart(std::string_view key) {
  std::string part;
  for (char c : key) {
    if (c == '~') {
      part += "~0";
    } else if (c == '/') {
      part += "~1";
    } else {
      part.push_back(c);
    }
  }
  return part;
}

[[noreturn]] void refuse(std::string_view name, const std::string& pointer,
                         std::string_view reason = {}) {
  std::string message(name);
  message += " at " + place(pointer) + " is not supported";
  if (!reason.empty()) message += std::string(" ") + std::string(reason);
  throw GrammarError(GrammarError::Kind::invalidJSONSchema, std::move(message));
}

// Keywords whose value is a schema, a list of schemas or a map of names to schemas ("items" is
// either of the first two), in any draft.
constexpr std::array<std::string_view, 12> kSchemaKeywords = {
    "additionalProperties",
    "items",
    "additionalItems",
    "contains",
    "propertyNames",
    "unevaluatedItems",
    "unevaluatedProperties",
    "not",
    "if",
    "then",
    "else",
    "contentSchema",
};
constexpr std::array<std::string_view, 5> kSchemaListKeywords = {"allOf", "anyOf", "oneOf",
                                                                 "prefixItems", "items"};
constexpr std::array<std::string_view, 6> kSchemaMapKeywords = {
    "properties", "patternProperties", "$defs", "definitions", "dependentSchemas", "dependencies"};

// An identifier below the root is the base that JSON Schema resolves the references under it
// against; the grammar engine and the answer check resolve every one from the root. Each schema
// of the document is looked at, read by the engine or not, since a reference may lead into any.
void refuseInnerIdentifiers(const LooseValue& schema, const std::string& pointer) {
  if (!schema.is_object()) return;
  if (!pointer.empty() && schema.contains("$id")) {
    refuse("$id", pointer, "below the root: references are resolved from the root of the schema");
  }
  for (const std::string_view keyword : kSchemaKeywords) {
    if (const auto* member = VantrelCommon::looseEntry(schema, keyword)) {
      refuseInnerIdentifiers(*member, pointer + "/" + std::string(keyword));
    }
  }
  for (const std::string_view keyword : kSchemaListKeywords) {
    const auto* list = VantrelCommon::looseEntry(schema, keyword);
    if (list == nullptr || !list->is_array()) continue;
    for (std::size_t i = 0; i < list->size(); ++i) {
      refuseInnerIdentifiers((*list)[i],
                             pointer + "/" + std::string(keyword) + "/" + std::to_string(i));
    }
  }
  for (const std::string_view keyword : kSchemaMapKeywords) {
    const auto* map = VantrelCommon::looseEntry(schema, keyword);
    if (map == nullptr || !map->is_object()) continue;
    for (const auto& [name, member] : map->items()) {
      refuseInnerIdentifiers(member,
                             pointer + "/" + std::string(keyword) + "/" + pointerPart(name));
    }
  }
}

// The walk over the nodes the engine reads, in its order, with the places of the references
// already followed.
class Walk {
 public:
  explicit Walk(const LooseValue& root) : root_(root) {}

  void node(const LooseValue& schema, const std::string& pointer) {
    if (!schema.is_object()) return;  // booleans pass; anything else the engine refuses itself
    // References can chain nodes far deeper than the text nests.
    if (++depth_ > kMaxDepth) {
      throw GrammarError(
          GrammarError::Kind::invalidJSONSchema,
          "the schema's references nest deeper than " + std::to_string(kMaxDepth) + " schemas");
    }
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    // The answer check reads every pattern with its own engine: one it cannot compile would leave
    // every answer unchecked.
    if (const auto* pattern = VantrelCommon::looseEntry(schema, "pattern");
        pattern && pattern->is_string()) {
      if (const auto error =
              ToolSchemaValidator::patternError(pattern->get_ref<const std::string&>())) {
        refuse("pattern", pointer, "by the answer check (" + *error + ")");
      }
    }
    // The validation keywords of this node, in the table's order.
    std::vector<const Keyword*> present;
    for (const auto& entry : kKeywords) {
      if (schema.contains(entry.support.keyword)) present.push_back(&entry);
    }
    for (const Keyword* k : present) {
      if (k->support.enforcement == E::ignored || k->support.enforcement == E::unchecked) {
        refuse(k->support.keyword, pointer);
      }
    }
    for (const std::string_view older : kUncheckedOlderKeywords) {
      if (schema.contains(older)) refuse(older, pointer);
    }
    if (const auto* all = VantrelCommon::looseEntry(schema, "allOf");
        all && all->is_array() && all->size() > 1) {
      refuse("allOf", pointer, "with more than one subschema");
    }

    // The engine reads the first of these and leaves every other keyword of the node out.
    for (const char* alone : {"$ref", "anyOf", "oneOf", "allOf"}) {
      if (!schema.contains(alone)) continue;
      for (const Keyword* k : present) {
        if (k->support.keyword != alone) {
          refuse(k->support.keyword, pointer, std::string("beside ") + alone);
        }
      }
      if (std::string_view(alone) == "$ref") {
        reference(schema.at("$ref"), pointer);
      } else {
        const auto& subschemas = schema.at(alone);
        if (!subschemas.is_array()) return;
        for (std::size_t i = 0; i < subschemas.size(); ++i) {
          node(subschemas[i], pointer + "/" + alone + "/" + std::to_string(i));
        }
      }
      return;
    }
    // Only the listed values are written; the answer check catches one that breaks the others.
    if (schema.contains("const") || schema.contains("enum")) return;

    const auto* type = VantrelCommon::looseEntry(schema, "type");
    std::set<Applies> kinds;
    if (type == nullptr) {
      // Without a type the engine reads an object, an array or any value.
      if (schema.contains("properties") || schema.contains("additionalProperties")) {
        kinds.insert(Applies::object);
      } else if (schema.contains("items") || schema.contains("prefixItems")) {
        kinds.insert(Applies::array);
      }
      for (const Keyword* k : present) {
        if (k->applies != Applies::any && !kinds.contains(k->applies)) {
          refuse(k->support.keyword, pointer, "without a type");
        }
      }
    } else {
      const auto add = [&](const LooseValue& name) {
        if (!name.is_string()) return;
        const auto& text = name.get_ref<const std::string&>();
        if (text == "string") kinds.insert(Applies::string);
        if (text == "number" || text == "integer") kinds.insert(Applies::number);
        if (text == "array") kinds.insert(Applies::array);
        if (text == "object") kinds.insert(Applies::object);
      };
      if (type->is_array()) {
        for (const auto& name : *type) add(name);
      } else {
        add(*type);
      }
    }

    if (kinds.contains(Applies::string)) {
      const auto* format = VantrelCommon::looseEntry(schema, "format");
      const bool engineFormat =
          format && format->is_string() &&
          std::find(kEngineFormats.begin(), kEngineFormats.end(),
                    format->get_ref<const std::string&>()) != kEngineFormats.end();
      for (const char* name : {"pattern", "minLength", "maxLength"}) {
        if (engineFormat && schema.contains(name)) refuse(name, pointer, "beside format");
      }
      for (const char* name : {"minLength", "maxLength"}) {
        if (schema.contains("pattern") && schema.contains(name)) {
          refuse(name, pointer, "beside pattern");
        }
      }
    }
    if (kinds.contains(Applies::array)) {
      if (const auto* prefix = VantrelCommon::looseEntry(schema, "prefixItems");
          prefix && prefix->is_array()) {
        for (std::size_t i = 0; i < prefix->size(); ++i) {
          node((*prefix)[i], pointer + "/prefixItems/" + std::to_string(i));
        }
      }
      if (const auto* items = VantrelCommon::looseEntry(schema, "items")) {
        node(*items, pointer + "/items");
      }
    }
    if (kinds.contains(Applies::object)) {
      if (const auto* properties = VantrelCommon::looseEntry(schema, "properties");
          properties && properties->is_object()) {
        for (const auto& [name, member] : properties->items()) {
          node(member, pointer + "/properties/" + pointerPart(name));
        }
      }
      if (const auto* additional = VantrelCommon::looseEntry(schema, "additionalProperties")) {
        node(*additional, pointer + "/additionalProperties");
      }
    }
  }

 private:
  // A reference inside the schema is read once, from the node it names. The engine reads any other
  // reference as any value, which the answer check cannot check either, and both must find the
  // same node.
  void reference(const LooseValue& target, const std::string& pointer) {
    if (!target.is_string()) return;  // the engine refuses it itself
    const auto& text = target.get_ref<const std::string&>();
    const std::string named = "the $ref \"" + text + "\" at " + place(pointer);
    if (text.empty() || text[0] != '#' || (text.size() > 1 && text[1] != '/')) {
      throw GrammarError(GrammarError::Kind::invalidJSONSchema,
                         named +
                             " is not supported: only references inside the schema (\"#\" or "
                             "\"#/\" and a JSON pointer) are followed");
    }
    const LooseValue* node = &root_;
    for (std::size_t at = 1; at < text.size() && node;) {
      const std::size_t end = std::min(text.find('/', at + 1), text.size());
      // The engine takes each part as it stands, skips empty ones and steps into objects only.
      const std::string part = text.substr(at + 1, end - at - 1);
      if (!part.empty())
        node = node->is_object() ? VantrelCommon::looseEntry(*node, part) : nullptr;
      at = end;
    }
    const LooseValue* checked = ToolSchemaValidator::referencedSchema(root_, target);
    if (node == nullptr && checked == nullptr) {
      throw GrammarError(GrammarError::Kind::invalidJSONSchema,
                         named + " names no place in the schema");
    }
    if (node != checked) {
      throw GrammarError(GrammarError::Kind::invalidJSONSchema,
                         named +
                             " is not supported: the grammar engine reads its escapes and array "
                             "indices differently from the answer check");
    }
    if (!followed_.insert(text).second) return;
    this->node(*node, text.substr(1));
  }

  static constexpr int kMaxDepth = 256;

  const LooseValue& root_;
  std::set<std::string> followed_;
  int depth_ = 0;
};

}  // namespace

std::span<const KeywordSupport> schemaKeywordSupport() {
  static const auto table = [] {
    std::array<KeywordSupport, kKeywords.size()> supports{};
    std::transform(kKeywords.begin(), kKeywords.end(), supports.begin(),
                   [](const Keyword& k) { return k.support; });
    return supports;
  }();
  return table;
}

void refuseUnenforcedKeywords(const LooseValue& schema) {
  refuseInnerIdentifiers(schema, "");
  Walk(schema).node(schema, "");
}

}  // namespace GuidedGeneration
