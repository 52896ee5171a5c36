/*
 * Builds a graph over a schema document and searches it for a cycle. Constructing Graph walks the
 * document from the root, follows references, and gives every schema object a path and a list of
 * edges to the schemas that apply to the same value; loop() then runs over the finished graph.
 * Schemas for inner values are walked too, but without an edge, so recursion through a property or
 * an item is no cycle. Nodes are identified by their address in the caller's document.
 */
#include "guided-generation/SchemaReferenceLoop.h"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace GuidedGeneration {
namespace {

using Json = nlohmann::json;

// Keywords whose schemas apply to the same value as the schema that holds them: lists, single
// schemas, maps of schemas.
constexpr std::array<std::string_view, 3> kSameValueLists = {"allOf", "anyOf", "oneOf"};
constexpr std::array<std::string_view, 4> kSameValueSchemas = {"not", "if", "then", "else"};
constexpr std::array<std::string_view, 1> kSameValueMaps = {"dependentSchemas"};
// Keywords whose schemas apply to values inside the value.
constexpr std::array<std::string_view, 2> kInnerLists = {"items", "prefixItems"};
// "items" stands here and in the lists above because it may hold one schema or an array of them;
// visit() records nothing for an array, and the list pass skips an object.
constexpr std::array<std::string_view, 7> kInnerSchemas = {
    "items",         "additionalItems",       "additionalProperties", "contains",
    "propertyNames", "unevaluatedProperties", "unevaluatedItems"};
// Definitions apply to no value by themselves, yet they are walked so that a loop among them is
// found even when nothing refers to them.
constexpr std::array<std::string_view, 4> kInnerMaps = {"properties", "patternProperties", "$defs",
                                                        "definitions"};

// Writes a key as a JSON pointer segment: "a/b~c" becomes "a~1b~0c", so a slash inside a key
// cannot be taken for a separator.
std::string escaped(const std::string& key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The cast matters because isxdigit is undefined for negative values, which a plain char may hold.
bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A URI fragment with its percent escapes decoded.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits are checked first, so stoi cannot throw; an incomplete escape such as "%4" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

class Graph {
 public:
  explicit Graph(const Json& root) : root_(root) { visit(root, ""); }

  std::optional<std::string> loop() {
    // Iterative depth-first search: 0 unvisited, 1 on the current path, 2 done.
    std::unordered_map<const Json*, int> state;
    // Each schema serves as a start, since one reached only through an inner value has no edge
    // leading to it from the root.
    for (const Json* start : order_) {
      if (state[start] != 0) continue;
      std::vector<std::pair<const Json*, std::size_t>> stack{{start, 0}};
      state[start] = 1;
      while (!stack.empty()) {
        auto& [node, next] = stack.back();
        const auto& successors = sameValue_[node];
        if (next == successors.size()) {
          state[node] = 2;
          stack.pop_back();
          continue;
        }
        const Json* successor = successors[next++];
        // Meeting a schema that is still on the current path closes the loop. For {"$defs": {"a":
        // {"$ref": "#/$defs/a"}}} the edge of "a" leads to itself, and the result is "#/$defs/a".
        if (state[successor] == 1) return paths_.at(successor);
        if (state[successor] == 0) {
          state[successor] = 1;
          // This may move the stack's storage and leave node and next dangling, so next is
          // advanced beforehand and neither is used afterwards.
          stack.emplace_back(successor, 0);
        }
      }
    }
    return std::nullopt;
  }

 private:
  // Records a schema, its edges to the schemas that apply to the same value, and every schema
  // below it; returns the node, or none for a value that is no schema object.
  const Json* visit(const Json& node, const std::string& path) {
    if (!node.is_object()) return nullptr;
    // The node is recorded before its children are walked, which ends the recursion when a
    // reference leads back here; the node is still returned so that the caller adds its edge.
    if (paths_.contains(&node)) return &node;
    order_.push_back(&node);
    paths_.emplace(&node, "#" + path);
    std::vector<const Json*> same;
    const auto child = [&](std::string_view key) -> const Json* {
      const auto it = node.find(std::string(key));
      return it == node.end() ? nullptr : &*it;
    };
    const auto into = [&](std::string_view key) { return path + "/" + escaped(std::string(key)); };
    if (const Json* ref = child("$ref"); ref && ref->is_string()) {
      const auto reference = ref->get<std::string>();
      if (const auto target = resolve(reference)) {
        // The target may lie anywhere in the document, so it is visited under its own pointer
        // instead of the path of the referring schema.
        if (const Json* schema = visit(*target->first, target->second)) same.push_back(schema);
      }
    }
    for (const auto key : kSameValueLists) {
      const Json* list = child(key);
      if (!list || !list->is_array()) continue;
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (const Json* schema = visit((*list)[i], into(key) + "/" + std::to_string(i)))
          same.push_back(schema);
      }
    }
    for (const auto key : kSameValueSchemas) {
      if (const Json* member = child(key); member) {
        if (const Json* schema = visit(*member, into(key))) same.push_back(schema);
      }
    }
    for (const auto key : kSameValueMaps) {
      const Json* map = child(key);
      if (!map || !map->is_object()) continue;
      for (const auto& [name, member] : map->items()) {
        if (const Json* schema = visit(member, into(key) + "/" + escaped(name)))
          same.push_back(schema);
      }
    }
    for (const auto key : kInnerLists) {
      const Json* list = child(key);
      if (!list || !list->is_array()) continue;
      for (std::size_t i = 0; i < list->size(); ++i)
        visit((*list)[i], into(key) + "/" + std::to_string(i));
    }
    for (const auto key : kInnerSchemas) {
      if (const Json* member = child(key)) visit(*member, into(key));
    }
    for (const auto key : kInnerMaps) {
      const Json* map = child(key);
      if (!map || !map->is_object()) continue;
      for (const auto& [name, member] : map->items())
        visit(member, into(key) + "/" + escaped(name));
    }
    // The edges are stored only once the whole subtree is walked, so they are complete for loop()
    // only after the constructor's visit returns.
    sameValue_[&node] = std::move(same);
    return &node;
  }

  // The schema a reference inside the document points at, or none.
  std::optional<std::pair<const Json*, std::string>> resolve(const std::string& reference) const {
    if (reference.empty() || reference.front() != '#') return std::nullopt;
    const std::string pointer = percentDecoded(std::string_view(reference).substr(1));
    if (pointer.empty()) return std::pair{&root_, std::string()};
    if (pointer.front() != '/') return std::nullopt;  // an anchor's name
    // A malformed escape such as "~2" makes the pointer's constructor throw; such a reference
    // counts as leading nowhere.
    try {
      const Json::json_pointer at(pointer);
      if (!root_.contains(at)) return std::nullopt;
      return std::pair{&root_.at(at), pointer};
    } catch (const Json::exception&) {
      return std::nullopt;
    }
  }

  const Json& root_;
  std::vector<const Json*> order_;
  std::unordered_map<const Json*, std::string> paths_;
  std::unordered_map<const Json*, std::vector<const Json*>> sameValue_;
};

}  // namespace

std::optional<std::string> findReferenceLoop(const nlohmann::json& schema) {
  return Graph(schema).loop();
}

}  // namespace GuidedGeneration
