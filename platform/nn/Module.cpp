/*
 * Keeps a module's members as a list of keyed slots that refer to the arrays and child modules of
 * the derived object, and does its tree operations by walking that list. Listings recurse through
 * the child slots and build nested trees; update() walks the same slots to write arrays back, and
 * its other overload swaps child modules. Freezing records key names in each module, and trainable
 * listings leave those out. A member has to be registered before any of this can see it.
 */
#include "nn/Module.h"

#include <cxxabi.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "nn/Quantized.h"

namespace nn {

namespace {

// Builds the dotted path used in errors: {"layers", "0"} with "weight" gives "layers.0.weight". An
// empty path gives "weight" with no leading dot, and an empty last part adds nothing.
std::string joinPath(const KeyPath& path, const std::string& last = "") {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += ".";
    out += p;
  }
  if (!last.empty()) out += out.empty() ? last : "." + last;
  return out;
}

// Takes the path by value, so the caller's path stays as it was for the next sibling.
KeyPath appended(KeyPath path, const std::string& key) {
  path.push_back(key);
  return path;
}

// Whether a parameter of dtype `parameter` may take an array of dtype `given`: any floating
// type for a floating parameter (checkpoints are stored in half or full precision alike), and
// only its own type for any other (the packed words and codes of quantized layers).
bool acceptsDtype(mx::Dtype parameter, mx::Dtype given) {
  if (mx::issubdtype(parameter, mx::floating)) return mx::issubdtype(given, mx::floating);
  return given == parameter;
}

std::string dtypeText(mx::Dtype dtype) {
  std::ostringstream s;
  s << dtype;
  return s.str();
}

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// the one for the slot's type. A slot type that no lambda accepts fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Ends the process instead of throwing, so a wrong registration cannot be caught and passed over.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::abort();
}

}  // namespace

std::string shapeText(const mx::Shape& shape) {
  std::ostringstream s;
  s << "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
  s << "]";
  return s.str();
}

// Reports the first entry that does not fit, testing path, then shape, then dtype. It writes
// nothing, so it can run ahead of an update. Parameters that the update leaves out are not
// reported.
std::optional<UpdateMisfit> firstMisfit(const std::map<std::string, mx::array>& tree,
                                        const ModuleParameters& update) {
  for (const auto& [path, given] : update.flattened()) {
    const auto found = tree.find(path);
    if (found == tree.end()) {
      return UpdateMisfit{UpdateError::Kind::unhandledKeys, path, given, std::nullopt};
    }
    const auto& parameter = found->second;
    if (given.shape() != parameter.shape()) {
      return UpdateMisfit{UpdateError::Kind::mismatchedSize, path, given, parameter};
    }
    if (!acceptsDtype(parameter.dtype(), given.dtype())) {
      return UpdateMisfit{UpdateError::Kind::mismatchedType, path, given, parameter};
    }
  }
  return std::nullopt;
}

std::optional<UpdateMisfit> firstMisfit(const Module& module, const ModuleParameters& update) {
  const auto flat = module.parameters().flattened();
  return firstMisfit(std::map<std::string, mx::array>(flat.begin(), flat.end()), update);
}

// typeid on the object gives its dynamic type, so messages name the derived class; during a base
// constructor it is still the base. The demangler allocates its result with malloc, hence the
// free, which also accepts null. If demangling fails the mangled name is returned.
std::string Module::typeName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

// Dots separate the parts of a path, and freezing cuts keys at the first one, so a key containing
// a dot could not be found again. Keys must be unique because lookup stops at the first match.
void Module::addEntry(const std::string& key, Slot slot) {
  if (key.empty() || key.find('.') != std::string::npos) {
    fatal(typeName() + ": member key '" + key + "' must be non-empty and without dots");
  }
  if (entry(key)) fatal(typeName() + ": member key '" + key + "' registered twice");
  entries_.push_back({key, std::move(slot)});
}

// Gives null for an unknown key, which callers use to detect both duplicates on registration and
// unhandled keys on update.
const Module::Entry* Module::entry(const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// Only the member's address is kept, so the array must stay at that address for as long as the
// module is used. In return, a later assignment to the member is seen without registering again.
void Module::registerParameter(const std::string& key, mx::array& slot) {
  addEntry(key, &slot);
}

// An empty optional is registered too. Each walk tests it anew, so an array assigned later appears
// in the listings from then on.
void Module::registerParameter(const std::string& key, std::optional<mx::array>& slot) {
  addEntry(key, &slot);
}

void Module::registerParameters(const std::string& key, std::vector<mx::array>& slot) {
  addEntry(key, &slot);
}

ModuleItems Module::items() const {
  ModuleItems out;
  for (const auto& e : entries_) {
    std::visit(Overloaded{
                   [&](mx::array* a) { out.set(e.key, ModuleValue(*a)); },
                   [&](std::optional<mx::array>* a) {
                     if (*a) out.set(e.key, ModuleValue(**a));
                   },
                   [&](std::vector<mx::array>* list) {
                     ModuleItems::Item::List items;
                     for (const auto& a : *list) items.emplace_back(ModuleValue(a));
                     out.set(e.key, std::move(items));
                   },
                   [&](const ModuleSlot& s) {
                     if (auto m = s.get()) out.set(e.key, ModuleValue(m));
                   },
                   [&](const ModuleListSlot& s) {
                     ModuleItems::Item::List items;
                     for (const auto& m : s.get()) {
                       // The empty item goes in first and is filled only when there is a module,
                       // so in [a, null, b] the last one keeps index 2.
                       items.emplace_back();
                       if (m) items.back() = ModuleItems::Item(ModuleValue(m));
                     }
                     out.set(e.key, std::move(items));
                   },
               },
               e.slot);
  }
  return out;
}

void Module::collectParameters(ModuleParameters& out, bool trainableOnly) const {
  for (const auto& e : entries_) {
    // Freezing is looked up for this module's own arrays. A child module is entered even if its
    // key is in the set, and the child's own set then decides. A list of arrays is frozen or
    // listed as a whole, since the set holds only its key.
    const bool frozen = trainableOnly && noGrad_.count(e.key) > 0;
    std::visit(Overloaded{
                   [&](mx::array* a) {
                     if (!frozen) out.set(e.key, *a);
                   },
                   [&](std::optional<mx::array>* a) {
                     if (*a && !frozen) out.set(e.key, **a);
                   },
                   [&](std::vector<mx::array>* list) {
                     if (frozen) return;
                     ModuleParameters::Item::List items(list->begin(), list->end());
                     out.set(e.key, std::move(items));
                   },
                   [&](const ModuleSlot& s) {
                     auto m = s.get();
                     if (!m) return;
                     ModuleParameters sub;
                     m->collectParameters(sub, trainableOnly);
                     out.set(e.key, std::move(sub));
                   },
                   [&](const ModuleListSlot& s) {
                     ModuleParameters::Item::List items;
                     for (const auto& m : s.get()) {
                       // A null entry still adds an empty tree, which keeps the indices of later
                       // entries equal to those in the module list.
                       ModuleParameters sub;
                       if (m) m->collectParameters(sub, trainableOnly);
                       items.emplace_back(std::move(sub));
                     }
                     out.set(e.key, std::move(items));
                   },
               },
               e.slot);
  }
}

ModuleParameters Module::parameters() const {
  ModuleParameters out;
  collectParameters(out, false);
  return out;
}

ModuleParameters Module::trainableParameters() const {
  ModuleParameters out;
  collectParameters(out, true);
  return out;
}

// Lists the arrays held directly by this module, frozen or not, without entering children.
// applyFreeze takes its default keys from here.
ModuleParameters Module::localParameters() const {
  ModuleParameters out;
  for (const auto& e : entries_) {
    if (auto a = std::get_if<mx::array*>(&e.slot)) {
      out.set(e.key, **a);
    } else if (auto o = std::get_if<std::optional<mx::array>*>(&e.slot)) {
      // Three levels to undo: the pointer to the variant's alternative, the registered address,
      // and the optional itself.
      if (**o) out.set(e.key, ***o);
    } else if (auto l = std::get_if<std::vector<mx::array>*>(&e.slot)) {
      out.set(e.key, ModuleParameters::Item::List((*l)->begin(), (*l)->end()));
    }
  }
  return out;
}

// Goes one level down. An unset single child is left out, while a null list entry stays as an
// empty item to hold its index.
ModuleChildren Module::children() const {
  ModuleChildren out;
  for (const auto& e : entries_) {
    if (auto s = std::get_if<ModuleSlot>(&e.slot)) {
      if (auto m = s->get()) out.set(e.key, m);
    } else if (auto l = std::get_if<ModuleListSlot>(&e.slot)) {
      ModuleChildren::Item::List items;
      for (const auto& m : l->get())
        items.push_back(m ? ModuleChildren::Item(m) : ModuleChildren::Item());
      out.set(e.key, std::move(items));
    }
  }
  return out;
}

void Module::collectLeaves(ModuleChildren& out) const {
  for (const auto& e : entries_) {
    // A module without children is a leaf and is stored itself; one with children is replaced by
    // the tree of its own leaves. A module whose single child slots are all unset counts as a
    // leaf, because children() omits them.
    auto leafOrTree = [](const std::shared_ptr<Module>& m) -> ModuleChildren::Item {
      if (!m) return {};
      if (m->children().flattened().empty()) return ModuleChildren::Item(m);
      ModuleChildren sub;
      m->collectLeaves(sub);
      return ModuleChildren::Item(std::move(sub));
    };
    if (auto s = std::get_if<ModuleSlot>(&e.slot)) {
      if (auto m = s->get()) out.set(e.key, leafOrTree(m));
    } else if (auto l = std::get_if<ModuleListSlot>(&e.slot)) {
      ModuleChildren::Item::List items;
      for (const auto& m : l->get()) items.push_back(leafOrTree(m));
      out.set(e.key, std::move(items));
    }
  }
}

ModuleChildren Module::leafModules() const {
  ModuleChildren out;
  collectLeaves(out);
  return out;
}

// Lists each module before its descendants and extends the prefix on the way down. A module
// reachable by two paths is listed once for each path.
void Module::collectNamed(const std::string& prefix,
                          std::vector<std::pair<std::string, std::shared_ptr<Module>>>& out) {
  for (const auto& [path, m] : children().flattened()) {
    if (!m) continue;
    std::string full = prefix.empty() ? path : prefix + "." + path;
    out.emplace_back(full, m);
    m->collectNamed(full, out);
  }
}

// The root comes first, under an empty path. When no shared_ptr owns the module, shared_from_this
// throws and the fallback pointer does not keep it alive, so the returned list must not outlive
// the module.
std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::namedModules() {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  std::shared_ptr<Module> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    // A module outside a shared_ptr lists itself with a non-owning pointer.
    self = std::shared_ptr<Module>(std::shared_ptr<Module>{}, this);
  }
  out.emplace_back("", self);
  collectNamed("", out);
  return out;
}

std::vector<std::shared_ptr<Module>> Module::modules() {
  std::vector<std::shared_ptr<Module>> out;
  for (auto& [_, m] : namedModules()) out.push_back(m);
  return out;
}

// The whole list is gathered before the first call, so a visitor may replace child modules without
// disturbing the walk. Replaced modules are still visited, and new ones are not.
void Module::visit(const std::function<void(const std::string& path, Module& module)>& visitor) {
  for (auto& [path, m] : namedModules()) visitor(path, *m);
}

// Sums over the leaves, so arrays held directly by a module that has children are not in the
// total. A leaf shared by two paths counts twice.
std::int64_t Module::numParameters() const {
  std::int64_t total = 0;
  auto count = [&](const Module& leaf) {
    if (auto q = dynamic_cast<const Quantized*>(&leaf)) {
      auto local = leaf.localParameters();
      if (auto s = local.find("scales"); s && s->isValue()) {
        // Each scale stands for one group of original weights: a [2, 64] weight in groups of 16
        // has [2, 4] scales, and 8·16 gives back 128. The packed words would give a smaller
        // number. The layer's other arrays are not added.
        total += static_cast<std::int64_t>(s->value().size()) * q->groupSize();
        return;
      }
    }
    for (const auto& [_, a] : leaf.parameters().flattened())
      total += static_cast<std::int64_t>(a.size());
  };
  auto leaves = leafModules().flattened();
  // Without children there are no leaves below, so the module counts its own arrays.
  if (leaves.empty()) {
    count(*this);
  } else {
    for (const auto& [_, m] : leaves) count(*m);
  }
  return total;
}

// The keys must not be empty: the message lists them all, but the error's path is that of the
// first.
void Module::throwUnhandled(const KeyPath& path, const std::vector<std::string>& keys,
                            const Module& module) {
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "" : ", ") + joinPath(path, k);
  throw UpdateError(UpdateError::Kind::unhandledKeys, joinPath(path, keys.front()),
                    "Unhandled keys [" + list + "] in " + module.typeName());
}

// Unknown keys at this level are checked before anything is written. After that, entries are
// written as the walk reaches them, so an exception from a later entry leaves the earlier ones
// changed. Each child checks its own level when the walk enters it.
Module& Module::update(const ModuleParameters& parameters, Verify verify, const KeyPath& path,
                       const KeyPath& modulePath) {
  std::vector<std::string> unused;
  parameters.forEach([&](const std::string& key, const ModuleParameters::Item&) {
    if (!entry(key)) unused.push_back(key);
  });
  if (contains(verify, Verify::noUnusedKeys) && !unused.empty())
    throwUnhandled(path, unused, *this);

  // The new array replaces the old one as given, with no cast: a float16 array put into a float32
  // parameter makes the parameter float16. An item that is not an array is refused whatever the
  // flags.
  auto setArray = [&](mx::array& target, const ModuleParameters::Item& item, const KeyPath& p) {
    if (!item.isValue()) {
      throw UpdateError(
          UpdateError::Kind::mismatchedContainer, joinPath(p),
          "Unable to set " + joinPath(p) + " on " + typeName() + ": expected an array");
    }
    const auto& value = item.value();
    if (contains(verify, Verify::shapeMismatch) && value.shape() != target.shape()) {
      throw UpdateError(UpdateError::Kind::mismatchedSize, joinPath(p),
                        "Mismatched parameter " + joinPath(p) + " shape. Actual " +
                            shapeText(value.shape()) + ", expected " + shapeText(target.shape()));
    }
    // The dtype test depends on the same flag as the shape test, so clearing that flag lets an
    // array of any shape and type in.
    if (contains(verify, Verify::shapeMismatch) && !acceptsDtype(target.dtype(), value.dtype())) {
      throw UpdateError(UpdateError::Kind::mismatchedType, joinPath(p),
                        "Mismatched parameter " + joinPath(p) + " type. Actual " +
                            dtypeText(value.dtype()) + ", expected " + dtypeText(target.dtype()));
    }
    // The old array goes through its destructor, which frees the graph of an unevaluated
    // operation with several outputs (a layer quantized and then loaded); plain assignment
    // would leave the outputs holding one another.
    const mx::array previous = std::exchange(target, value);
  };
  auto updateChild = [&](Module* m, const ModuleParameters::Item& item, const KeyPath& p,
                         const KeyPath& mp) {
    // An empty item means "leave this child alone", so a partial update can skip list positions.
    if (item.isNone()) return;
    if (!item.isDictionary()) {
      throw UpdateError(UpdateError::Kind::mismatchedContainer, joinPath(p),
                        "Unable to set " + joinPath(p) + " on " + typeName() +
                            ": expected a dictionary of parameters for a module");
    }
    m->update(item.dictionary(), verify, p, mp);
  };
  const bool needAll = contains(verify, Verify::allModelKeysSet);
  for (auto& e : entries_) {
    const auto* item = parameters.find(e.key);
    const KeyPath p = appended(path, e.key);
    std::visit(
        Overloaded{
            [&](mx::array* a) {
              if (item && !item->isNone()) {
                setArray(*a, *item, p);
              } else if (needAll) {
                updateMissing(e.key, verify, path, modulePath);
              }
            },
            [&](std::optional<mx::array>* a) {
              if (item && !item->isNone()) {
                // An optional that already holds an array is checked like any other. An empty one
                // has no shape or type to compare with and takes the array as it is, so a layer
                // built without a bias can gain one. Under needAll, only an optional that holds an
                // array counts as missing.
                if (*a) {
                  setArray(**a, *item, p);
                } else if (item->isValue()) {
                  *a = item->value();
                } else {
                  throw UpdateError(
                      UpdateError::Kind::mismatchedContainer, joinPath(p),
                      "Unable to set " + joinPath(p) + " on " + typeName() + ": expected an array");
                }
              } else if (needAll && *a) {
                updateMissing(e.key, verify, path, modulePath);
              }
            },
            [&](std::vector<mx::array>* list) {
              if (!item || item->isNone()) {
                if (needAll) {
                  for (std::size_t i = 0; i < list->size(); ++i) {
                    updateMissing(e.key + "." + std::to_string(i), verify, path, modulePath);
                  }
                }
                return;
              }
              if (!item->isList()) {
                throw UpdateError(UpdateError::Kind::mismatchedContainer, joinPath(p),
                                  "Unable to set " + joinPath(p) + " on " + typeName() +
                                      ": expected a list of arrays");
              }
              const auto& values = item->list();
              // The list never grows here. With two arrays and three values the first surplus
              // index, 2, is reported; without the flag the surplus is ignored.
              if (contains(verify, Verify::noUnusedKeys) && values.size() > list->size()) {
                throwUnhandled(path, {e.key + "." + std::to_string(list->size())}, *this);
              }
              for (std::size_t i = 0; i < list->size(); ++i) {
                const KeyPath pi = appended(p, std::to_string(i));
                if (i < values.size() && !values[i].isNone()) {
                  setArray((*list)[i], values[i], pi);
                } else if (needAll) {
                  updateMissing(e.key + "." + std::to_string(i), verify, path, modulePath);
                }
              }
            },
            [&](const ModuleSlot& s) {
              auto m = s.get();
              // There is no module to receive the values, so a non-empty item for this slot counts
              // as an unused key.
              if (!m) {
                if (item && !item->isNone() && contains(verify, Verify::noUnusedKeys)) {
                  throwUnhandled(path, {e.key}, *this);
                }
                return;
              }
              if (item) {
                updateChild(m.get(), *item, p, appended(modulePath, e.key));
              } else if (needAll) {
                // Enters the child with an empty tree, so that its missing arrays are reported
                // under their full path. A child that needs no arrays passes.
                m->update(ModuleParameters(), verify, p, appended(modulePath, e.key));
              }
            },
            [&](const ModuleListSlot& s) {
              auto modules = s.get();
              const ModuleParameters::Item::List* values = nullptr;
              if (item && !item->isNone()) {
                if (!item->isList()) {
                  throw UpdateError(UpdateError::Kind::mismatchedContainer, joinPath(p),
                                    "Unable to set " + joinPath(p) + " on " + typeName() +
                                        ": expected a list of modules");
                }
                values = &item->list();
                if (contains(verify, Verify::noUnusedKeys) && values->size() > modules.size()) {
                  throwUnhandled(path, {e.key + "." + std::to_string(modules.size())}, *this);
                }
              }
              for (std::size_t i = 0; i < modules.size(); ++i) {
                // A null entry is passed over along with any value at its index, and the later
                // indices still match.
                if (!modules[i]) continue;
                const KeyPath pi = appended(p, std::to_string(i));
                const KeyPath mpi = appended(appended(modulePath, e.key), std::to_string(i));
                if (values && i < values->size()) {
                  updateChild(modules[i].get(), (*values)[i], pi, mpi);
                  // updateChild returns at once for an empty item, so the missing keys of that
                  // entry need this second call to be noticed.
                  if ((*values)[i].isNone() && needAll) {
                    modules[i]->update(ModuleParameters(), verify, pi, mpi);
                  }
                } else if (needAll) {
                  modules[i]->update(ModuleParameters(), verify, pi, mpi);
                }
              }
            },
        },
        e.slot);
  }
  return *this;
}

// Throws on the first missing key, in registration order. For a list of arrays the name already
// carries its index, such as "key.1".
void Module::updateMissing(const std::string& parameter, Verify, const KeyPath& path,
                           const KeyPath&) {
  const std::string full = joinPath(path, parameter);
  throw UpdateError(UpdateError::Kind::keyNotFound, full,
                    "Key " + full + " not found in " + typeName());
}

// Replaces child modules rather than arrays. Unknown keys, and keys that name arrays, are gathered
// and reported only after the other keys have been applied.
Module& Module::update(const ModuleChildren& modules, Verify verify) {
  std::vector<std::string> unused;
  modules.forEach([&](const std::string& key, const ModuleChildren::Item& item) {
    const Entry* e = entry(key);
    const bool isModuleSlot = e && (std::holds_alternative<ModuleSlot>(e->slot) ||
                                    std::holds_alternative<ModuleListSlot>(e->slot));
    if (!isModuleSlot) {
      unused.push_back(key);
      return;
    }
    // A dictionary below a single module slot descends into that module.
    if (item.isDictionary()) {
      // A dictionary for an unset slot or for a list slot falls through to updateModule, which
      // refuses it.
      if (auto s = std::get_if<ModuleSlot>(&e->slot)) {
        if (auto m = s->get()) {
          m->update(item.dictionary(), verify);
          return;
        }
      }
    }
    updateModule(key, item);
  });
  if (contains(verify, Verify::noUnusedKeys) && !unused.empty()) throwUnhandled({}, unused, *this);
  return *this;
}

void Module::updateModule(const std::string& key, const ModuleChildren::Item& value) {
  const Entry* e = entry(key);
  if (!e) {
    throw UpdateError(UpdateError::Kind::unhandledKeys, key,
                      "Unhandled keys [" + key + "] in " + typeName());
  }
  // It always throws, so the code after a call to it may rely on the condition just tested, as
  // value.list() does below.
  auto fail = [&](const std::string& why) {
    throw UpdateError(UpdateError::Kind::unableToSet, key,
                      "Unable to set " + key + " on " + typeName() + ": " + why);
  };
  if (auto s = std::get_if<ModuleSlot>(&e->slot)) {
    if (value.isValue()) {
      if (!s->set(value.value())) fail(value.value()->typeName() + " does not fit the slot");
    } else if (value.isNone()) {
      // An empty item clears a single slot, whereas inside a list it leaves the entry as it is.
      s->set(nullptr);
    } else {
      fail("expected a module");
    }
  } else if (auto l = std::get_if<ModuleListSlot>(&e->slot)) {
    if (!value.isList()) fail("expected a list of modules");
    const auto& items = value.list();
    auto current = l->get();
    bool allModules = true;
    for (const auto& item : items) allModules = allModules && item.isValue();
    // Only a list made up wholly of modules may change the length: two modules for a slot of four
    // leave two. An empty list passes this test as well and empties the slot. With equal lengths
    // the entries are set one by one below.
    if (allModules && items.size() != current.size()) {
      // A whole new list of modules.
      std::vector<std::shared_ptr<Module>> list;
      for (const auto& item : items) list.push_back(item.value());
      if (!l->assign(list)) fail("a list entry does not fit the slot");
      return;
    }
    // Entries that are modules replace in place; dictionaries descend; empty entries keep.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].isNone()) continue;
      if (i >= current.size()) fail("list index " + std::to_string(i) + " is out of range");
      if (items[i].isValue()) {
        if (!l->set(i, items[i].value())) fail("list entry " + std::to_string(i) + " does not fit");
      } else if (items[i].isDictionary() && current[i]) {
        // Verify::none makes unknown keys inside a list entry go unreported, while the descent
        // through a single slot keeps the caller's flags.
        current[i]->update(items[i].dictionary(), Verify::none);
      } else {
        fail("list entry " + std::to_string(i) + " is not a module");
      }
    }
  } else {
    fail("the member is not a module");
  }
}

// With no keys given, it takes the arrays present now. An optional that is empty at this point is
// not among them, so an array assigned to it later is trainable.
void Module::applyFreeze(bool freeze, const std::optional<std::vector<std::string>>& keys,
                         bool strict) {
  std::vector<std::string> local;
  if (keys) {
    local = *keys;
  } else {
    for (const auto& [k, _] : localParameters().flattened()) local.push_back(k);
  }
  // The keys are all checked before the set is touched, so a FreezeError leaves this module
  // unchanged. Without strict, an unknown name goes into the set and matches no member in the
  // listings.
  if (strict) {
    for (const auto& k : local) {
      const auto top = k.substr(0, k.find('.'));
      const Entry* e = entry(top);
      if (!e || std::holds_alternative<ModuleSlot>(e->slot) ||
          std::holds_alternative<ModuleListSlot>(e->slot)) {
        throw FreezeError("Key " + k + " is not a parameter of " + typeName());
      }
    }
  }
  for (const auto& k : local) {
    // The set holds member keys, so "key.1" is cut to "key" and freezing one element of a list
    // freezes the whole list.
    const auto top = k.substr(0, k.find('.'));
    if (freeze) {
      noGrad_.insert(top);
    } else {
      noGrad_.erase(top);
    }
  }
}

// Each descendant gets the same keys and the same strictness. A strict recursive call therefore
// needs every module below to have each named parameter, and modules handled before the exception
// stay frozen.
void Module::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                    bool strict) {
  applyFreeze(true, keys, strict);
  if (!recursive) return;
  for (const auto& [_, m] : children().flattened()) {
    if (m) m->freeze(true, keys, strict);
  }
}

// Takes names out of the same per-module sets, walking the tree as freeze does. Unfreezing a
// parent without recursion leaves its children's arrays frozen.
void Module::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys,
                      bool strict) {
  applyFreeze(false, keys, strict);
  if (!recursive) return;
  for (const auto& [_, m] : children().flattened()) {
    if (m) m->unfreeze(true, keys, strict);
  }
}

// Sets the flag on the whole subtree. A module attached afterwards keeps its own flag until the
// next call, which matters to layers such as Dropout that read it.
void Module::train(bool mode) {
  training_ = mode;
  for (const auto& [_, m] : children().flattened()) {
    if (m) m->train(mode);
  }
}

}  // namespace nn
