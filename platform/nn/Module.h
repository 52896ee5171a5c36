#pragma once

// The layer set over mlx::core: a module base with a named parameter tree whose paths are the
// checkpoint's dotted tensor names, the common layers, quantization of a module tree, losses,
// value-and-gradient over a module's trainable parameters and optimizers. It knows nothing of
// language models, caches or model files.
//
// A layer registers its arrays and child modules by key in its constructor; the registered
// members are then reached by path (parameters(), update(), freeze(), children() ...). Modules
// live behind std::shared_ptr and are neither copied nor moved. A module tree is not
// thread-safe: one thread uses it at a time.

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "nn/NestedDictionary.h"

namespace nn {

namespace mx = mlx::core;

class Module;

using ModuleParameters = NestedDictionary<mx::array>;
using ModuleChildren = NestedDictionary<std::shared_ptr<Module>>;
// One registered member: an array or a child module.
using ModuleValue = std::variant<mx::array, std::shared_ptr<Module>>;
using ModuleItems = NestedDictionary<ModuleValue>;
using KeyPath = std::vector<std::string>;

// Checks applied by update(parameters:).
enum class Verify : unsigned {
  none = 0,
  noUnusedKeys = 1,     // every key of the update lands on a member
  allModelKeysSet = 2,  // every parameter of the model is given (else updateMissing)
  shapeMismatch = 4,    // a replaced array keeps its shape and the kind of its type
  all = 7,
};

constexpr Verify operator|(Verify a, Verify b) {
  return static_cast<Verify>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool contains(Verify set, Verify flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// A failed update of parameters or modules; what() gives the reason.
class UpdateError : public std::runtime_error {
 public:
  enum class Kind {
    unhandledKeys,        // keys that match no member
    keyNotFound,          // a model parameter the update lacks
    mismatchedSize,       // a replacement array of another shape
    mismatchedType,       // a replacement array of a type the parameter cannot take
    mismatchedContainer,  // a list where a module or array stands, or the reverse
    unableToSet,          // a module of a type the slot cannot hold
  };
  UpdateError(Kind kind, std::string path, std::string message)
      : std::runtime_error(std::move(message)), kind(kind), path(std::move(path)) {}
  Kind kind;
  std::string path;  // dotted path of the offending member
};

// An array of an update that update() with noUnusedKeys and shapeMismatch would refuse.
struct UpdateMisfit {
  UpdateError::Kind kind;              // unhandledKeys, mismatchedSize or mismatchedType
  std::string path;                    // the array's dotted path
  mx::array given;                     // the update's array
  std::optional<mx::array> parameter;  // the tree's array at the path, when there is one
};

// The first array of update, in its flattened order, that does not fit the parameters of a tree
// (by dotted path): a path that names no array there (an absent optional array included), an
// array of another shape, or one of a type the array there cannot take. Changes nothing.
std::optional<UpdateMisfit> firstMisfit(const std::map<std::string, mx::array>& tree,
                                        const ModuleParameters& update);
std::optional<UpdateMisfit> firstMisfit(const Module& module, const ModuleParameters& update);
// "[2, 3]".
std::string shapeText(const mx::Shape& shape);

// A freeze or unfreeze with strict checking named a key the module does not have.
class FreezeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Module : public std::enable_shared_from_this<Module> {
 public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Demangled, namespace-qualified class name, for messages.
  std::string typeName() const;

  // --- listings ---
  // Every registered member by key, lists as lists; absent optional members are left out.
  ModuleItems items() const;
  // The parameter tree of this module and its descendants.
  ModuleParameters parameters() const;
  // The parameters that are not frozen.
  ModuleParameters trainableParameters() const;
  // This module's own arrays (no descendants).
  ModuleParameters localParameters() const;
  // Direct child modules by key (lists of modules as lists).
  ModuleChildren children() const;
  // Descendants without children, as a tree by key.
  ModuleChildren leafModules() const;
  // This module (path "") and every descendant, depth first in registration order.
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> namedModules();
  std::vector<std::shared_ptr<Module>> modules();
  // Calls visitor on this module (path "") and then on every descendant, depth first.
  void visit(const std::function<void(const std::string& path, Module& module)>& visitor);

  // Parameter count of the tree as if unquantized: quantized layers count their weight matrix
  // before quantization, every other leaf the elements of all its arrays.
  std::int64_t numParameters() const;

  // --- updates ---
  // Replaces arrays by path. A derived module that overrides this keeps the other overloads
  // visible with `using Module::update;`.
  virtual Module& update(const ModuleParameters& parameters, Verify verify, const KeyPath& path,
                         const KeyPath& modulePath);
  Module& update(const ModuleParameters& parameters, Verify verify = Verify::none) {
    return update(parameters, verify, {}, {});
  }
  // Replaces child modules by path; with noUnusedKeys every module must land on a slot.
  // Replacements deeper in the tree descend through each module on the path, so a module that
  // caches anything derived from its descendants sees them by overriding this.
  virtual Module& update(const ModuleChildren& modules, Verify verify = Verify::none);
  // Replaces the child module (or list of modules) under a key of this module.
  virtual void updateModule(const std::string& key, const ModuleChildren::Item& value);
  // Called by a verified update (allModelKeysSet) for each parameter the update lacks.
  // The default throws UpdateError keyNotFound; a layer may accept the absence.
  virtual void updateMissing(const std::string& parameter, Verify verify, const KeyPath& path,
                             const KeyPath& modulePath);

  // --- freezing and training ---
  // Excludes keys (default: every local parameter) from trainableParameters(); recursive
  // applies it to every descendant too. strict: each key must be a local member.
  virtual void freeze(bool recursive = true,
                      const std::optional<std::vector<std::string>>& keys = std::nullopt,
                      bool strict = false);
  virtual void unfreeze(bool recursive = true,
                        const std::optional<std::vector<std::string>>& keys = std::nullopt,
                        bool strict = false);
  const std::set<std::string>& noGrad() const { return noGrad_; }

  bool training() const { return training_; }
  // Sets the training flag of this module and every descendant.
  virtual void train(bool mode = true);

 protected:
  // Registration, from the constructor of the layer that owns the members. The slots must stay
  // at their address for the module's life (members of the module itself).
  void registerParameter(const std::string& key, mx::array& slot);
  void registerParameter(const std::string& key, std::optional<mx::array>& slot);
  void registerParameters(const std::string& key, std::vector<mx::array>& slot);
  template <typename M>
  void registerModule(const std::string& key, std::shared_ptr<M>& slot);
  template <typename M>
  void registerModules(const std::string& key, std::vector<std::shared_ptr<M>>& slot);

 private:
  struct ModuleSlot {
    std::function<std::shared_ptr<Module>()> get;
    // Stores m; false when m is not of the slot's type.
    std::function<bool(const std::shared_ptr<Module>& m)> set;
  };
  struct ModuleListSlot {
    std::function<std::vector<std::shared_ptr<Module>>()> get;
    std::function<bool(std::size_t index, const std::shared_ptr<Module>& m)> set;
    std::function<bool(const std::vector<std::shared_ptr<Module>>& list)> assign;
  };
  using Slot = std::variant<mx::array*, std::optional<mx::array>*, std::vector<mx::array>*,
                            ModuleSlot, ModuleListSlot>;
  struct Entry {
    std::string key;
    Slot slot;
  };

  void addEntry(const std::string& key, Slot slot);
  const Entry* entry(const std::string& key) const;
  void collectParameters(ModuleParameters& out, bool trainableOnly) const;
  void collectLeaves(ModuleChildren& out) const;
  void collectNamed(const std::string& prefix,
                    std::vector<std::pair<std::string, std::shared_ptr<Module>>>& out);
  void applyFreeze(bool freeze, const std::optional<std::vector<std::string>>& keys, bool strict);
  static void throwUnhandled(const KeyPath& path, const std::vector<std::string>& keys,
                             const Module& module);

  std::vector<Entry> entries_;
  std::set<std::string> noGrad_;
  bool training_ = true;
};

template <typename M>
void Module::registerModule(const std::string& key, std::shared_ptr<M>& slot) {
  static_assert(std::is_base_of_v<Module, M>);
  auto* p = &slot;
  addEntry(key, ModuleSlot{
                    [p] { return std::static_pointer_cast<Module>(*p); },
                    [p](const std::shared_ptr<Module>& m) {
                      auto typed = std::dynamic_pointer_cast<M>(m);
                      if (m && !typed) return false;
                      *p = std::move(typed);
                      return true;
                    },
                });
}

template <typename M>
void Module::registerModules(const std::string& key, std::vector<std::shared_ptr<M>>& slot) {
  static_assert(std::is_base_of_v<Module, M>);
  auto* p = &slot;
  addEntry(key, ModuleListSlot{
                    [p] {
                      std::vector<std::shared_ptr<Module>> out(p->begin(), p->end());
                      return out;
                    },
                    [p](std::size_t i, const std::shared_ptr<Module>& m) {
                      auto typed = std::dynamic_pointer_cast<M>(m);
                      if (i >= p->size() || (m && !typed)) return false;
                      (*p)[i] = std::move(typed);
                      return true;
                    },
                    [p](const std::vector<std::shared_ptr<Module>>& list) {
                      std::vector<std::shared_ptr<M>> typed;
                      for (const auto& m : list) {
                        auto t = std::dynamic_pointer_cast<M>(m);
                        if (m && !t) return false;
                        typed.push_back(std::move(t));
                      }
                      *p = std::move(typed);
                      return true;
                    },
                });
}

}  // namespace nn
