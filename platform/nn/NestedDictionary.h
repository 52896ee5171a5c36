/*
 * Holds values in an insertion-ordered tree and converts it to and from a flat list of (dotted
 * path, value) pairs. A dictionary holds items, and an item may hold a list or a further
 * dictionary, so flattening and mapping recurse between the two types. Rebuilding first gathers
 * the paths in a tree of detail::BuildNode and only then decides, level by level, whether the keys
 * form a list or a dictionary. Empty nodes keep their place in the tree but give no pair when it
 * is flattened.
 */
#pragma once

// A tree of values keyed by names and list indices: the shape of a module's parameter tree
// ("layers.0.self_attn.q_proj.weight" is layers -> [0] -> self_attn -> q_proj -> weight).

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace nn {

// Declared ahead because the two templates contain each other; the dictionary can hold a
// std::vector of the still incomplete item type, and the members that need it complete are defined
// after NestedItem.
template <typename T>
class NestedItem;

// Insertion-ordered dictionary from key to NestedItem.
template <typename T>
class NestedDictionary {
 public:
  using Item = NestedItem<T>;

  NestedDictionary() = default;

  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  const std::vector<std::string>& keys() const { return keys_; }

  bool contains(const std::string& key) const { return indexOf(key).has_value(); }
  // Null when the key is missing. The pointer goes into values_, so adding or erasing an entry can
  // invalidate it.
  const Item* find(const std::string& key) const;
  Item* find(const std::string& key);
  // Sets or replaces the entry under key, keeping the position of an existing one.
  void set(const std::string& key, Item item);
  // Later entries move up one place and keep their order; a missing key changes nothing.
  void erase(const std::string& key);
  // The entry under key, created as an empty item when missing.
  Item& operator[](const std::string& key);

  template <typename F>
  void forEach(F&& f) const {
    // f must not add or erase entries here, since it is handed references into both vectors.
    for (std::size_t i = 0; i < keys_.size(); ++i) f(keys_[i], values_[i]);
  }

  // Leaves as (dotted path, value), depth first in order.
  std::vector<std::pair<std::string, T>> flattened(const std::string& prefix = "") const;

  // Rebuilds a tree from dotted paths; a level whose keys are all decimal integers becomes a list.
  static NestedDictionary unflattened(const std::vector<std::pair<std::string, T>>& items);
  // The same from any range of (path, value) pairs, a map of checkpoint tensors for example.
  template <typename Range>
  static NestedDictionary unflattened(const Range& items) {
    // The copy turns a map's pairs, whose keys are const, into the pair type of the vector
    // overload. That overload is not a template and so wins for this argument, which keeps the
    // call from recursing into itself.
    return unflattened(std::vector<std::pair<std::string, T>>(items.begin(), items.end()));
  }

  // Builds a tree of the same shape and keys with f applied to each value; empty nodes stay empty.
  template <typename U, typename F>
  NestedDictionary<U> mapValues(F&& f) const;

 private:
  // A linear scan, so each lookup by key costs time in proportion to the number of entries.
  std::optional<std::size_t> indexOf(const std::string& key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    return std::nullopt;
  }

  // Parallel vectors: keys_[i] names values_[i], and keys are unique. Every change must touch both
  // at the same index.
  std::vector<std::string> keys_;
  std::vector<Item> values_;
};

// One node of the tree: nothing, a value, a list of nodes or a dictionary of nodes.
template <typename T>
class NestedItem {
 public:
  using List = std::vector<NestedItem>;
  using Dictionary = NestedDictionary<T>;

  // An empty node, which needs no default constructor of T; growing a list by resize() relies on
  // this.
  NestedItem() = default;
  NestedItem(T value) : v_(std::move(value)) {}
  // From anything that converts to T (a derived module pointer, for example).
  template <typename U>
  requires(std::is_convertible_v<U, T> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, NestedItem>) NestedItem(U&& value)
      : v_(T(std::forward<U>(value))) {}
  NestedItem(List list) : v_(std::move(list)) {}
  NestedItem(Dictionary dictionary) : v_(std::move(dictionary)) {}

  bool isNone() const { return std::holds_alternative<std::monostate>(v_); }
  bool isValue() const { return std::holds_alternative<T>(v_); }
  bool isList() const { return std::holds_alternative<List>(v_); }
  bool isDictionary() const { return std::holds_alternative<Dictionary>(v_); }

  // The accessors throw std::bad_variant_access when the node holds another kind, so test with the
  // is... methods first.
  const T& value() const { return std::get<T>(v_); }
  T& value() { return std::get<T>(v_); }
  const List& list() const { return std::get<List>(v_); }
  List& list() { return std::get<List>(v_); }
  const Dictionary& dictionary() const { return std::get<Dictionary>(v_); }
  Dictionary& dictionary() { return std::get<Dictionary>(v_); }

  // Appends to out. List positions become path parts, so under the prefix "layers" a list of an
  // empty node and a value gives only "layers.1". Empty lists and dictionaries add nothing and are
  // lost in a round trip.
  void flattenInto(const std::string& prefix, std::vector<std::pair<std::string, T>>& out) const {
    if (isValue()) {
      out.emplace_back(prefix, value());
    } else if (isList()) {
      const auto& l = list();
      for (std::size_t i = 0; i < l.size(); ++i)
        l[i].flattenInto(join(prefix, std::to_string(i)), out);
    } else if (isDictionary()) {
      dictionary().forEach([&](const std::string& k, const NestedItem& item) {
        item.flattenInto(join(prefix, k), out);
      });
    }
  }

  template <typename U, typename F>
  NestedItem<U> mapValues(F&& f) const {
    if (isValue()) return NestedItem<U>(f(value()));
    if (isList()) {
      typename NestedItem<U>::List out;
      out.reserve(list().size());
      // f is passed on as an lvalue, not forwarded, because it is used again for the next item.
      for (const auto& item : list()) out.push_back(item.template mapValues<U>(f));
      return NestedItem<U>(std::move(out));
    }
    if (isDictionary()) return NestedItem<U>(dictionary().template mapValues<U>(f));
    return NestedItem<U>();
  }

  // An empty prefix adds no leading dot, so top-level keys stand alone.
  static std::string join(const std::string& prefix, const std::string& key) {
    return prefix.empty() ? key : prefix + "." + key;
  }

 private:
  // std::monostate comes first so that a default-constructed node is empty.
  std::variant<std::monostate, T, List, Dictionary> v_;
};

template <typename T>
const NestedItem<T>* NestedDictionary<T>::find(const std::string& key) const {
  auto i = indexOf(key);
  return i ? &values_[*i] : nullptr;
}

template <typename T>
NestedItem<T>* NestedDictionary<T>::find(const std::string& key) {
  auto i = indexOf(key);
  return i ? &values_[*i] : nullptr;
}

template <typename T>
void NestedDictionary<T>::set(const std::string& key, Item item) {
  if (auto i = indexOf(key)) {
    values_[*i] = std::move(item);
  } else {
    keys_.push_back(key);
    values_.push_back(std::move(item));
  }
}

template <typename T>
void NestedDictionary<T>::erase(const std::string& key) {
  if (auto i = indexOf(key)) {
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(*i));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*i));
  }
}

template <typename T>
NestedItem<T>& NestedDictionary<T>::operator[](const std::string& key) {
  // The returned reference holds only until another key is added, which may reallocate values_.
  if (auto i = indexOf(key)) return values_[*i];
  keys_.push_back(key);
  values_.emplace_back();
  return values_.back();
}

template <typename T>
std::vector<std::pair<std::string, T>> NestedDictionary<T>::flattened(
    const std::string& prefix) const {
  std::vector<std::pair<std::string, T>> out;
  forEach([&](const std::string& k, const Item& item) {
    item.flattenInto(Item::join(prefix, k), out);
  });
  return out;
}

namespace detail {

// At most nine digits, so the largest index, 999999999, fits even a 32-bit unsigned long and
// std::stoul cannot throw on an accepted key.
inline bool isIndex(const std::string& s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty parts are kept: "a..b" gives "a", "", "b", and an empty path gives one empty part.
inline std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Intermediate tree used while unflattening: children by key in first-seen order.
template <typename T>
struct BuildNode {
  // Optional because an inner node has no value of its own, and T may lack a default constructor.
  std::optional<T> value;
  std::vector<std::string> keys;
  std::vector<BuildNode> children;

  // Finds or adds the child. Adding one may move its siblings, so a reference to a sibling must
  // not be kept across calls.
  BuildNode& child(const std::string& key) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return children[i];
    }
    keys.push_back(key);
    children.emplace_back();
    return children.back();
  }

  NestedItem<T> toItem() const {
    // A value counts only on a node without children; once longer paths pass through the node, its
    // children decide the result.
    if (children.empty()) return value ? NestedItem<T>(*value) : NestedItem<T>();
    bool allIndices = true;
    std::size_t maxIndex = 0;
    for (const auto& k : keys) {
      if (!isIndex(k)) {
        allIndices = false;
        break;
      }
      maxIndex = std::max<std::size_t>(maxIndex, std::stoul(k));
    }
    // The bound keeps one large index from allocating a huge list: from 1048576 upward the level
    // becomes a dictionary with the digits as keys.
    if (allIndices && maxIndex < 1u << 20) {
      // Sized by the largest index, not the number of keys: "0" and "2" give three entries, with
      // [1] left empty. The order in which the keys arrived does not matter.
      typename NestedItem<T>::List list(maxIndex + 1);
      for (std::size_t i = 0; i < keys.size(); ++i)
        list[std::stoul(keys[i])] = children[i].toItem();
      return NestedItem<T>(std::move(list));
    }
    NestedDictionary<T> d;
    for (std::size_t i = 0; i < keys.size(); ++i) d.set(keys[i], children[i].toItem());
    return NestedItem<T>(std::move(d));
  }
};

}  // namespace detail

template <typename T>
NestedDictionary<T> NestedDictionary<T>::unflattened(
    const std::vector<std::pair<std::string, T>>& items) {
  detail::BuildNode<T> root;
  for (const auto& [path, value] : items) {
    auto* node = &root;
    // Each path is walked afresh from the root and only downward, so node stays valid while
    // children are added below it.
    for (const auto& part : detail::splitPath(path)) node = &node->child(part);
    // When a path occurs twice, the later value wins.
    node->value = value;
  }
  NestedDictionary<T> out;
  // The top level is always a dictionary, even when its keys are all digits; the choice of a list
  // starts one level down, in toItem().
  for (std::size_t i = 0; i < root.keys.size(); ++i)
    out.set(root.keys[i], root.children[i].toItem());
  return out;
}

template <typename T>
template <typename U, typename F>
NestedDictionary<U> NestedDictionary<T>::mapValues(F&& f) const {
  NestedDictionary<U> out;
  forEach(
      [&](const std::string& k, const Item& item) { out.set(k, item.template mapValues<U>(f)); });
  return out;
}

}  // namespace nn
