#pragma once

// What a compiled decode graph silently depends on beyond the arrays it is given: which module
// objects sit in the tree, their training flags, and whether each adapter layer is switched on.
// Parameter values enter compiled traces as inputs, but a module replaced in place, an adapter
// switched off or a layer put into training changes the traced computation itself; a model
// compares this structure before a compiled step and drops its traces when it changed.

#include <cstdint>
#include <mutex>
#include <vector>

#include "nn/Module.h"

namespace VantrelLLM {

// For every module of the tree, depth first: its address, its class, its training flag and, for
// an adapter layer, its switch.
std::vector<std::uintptr_t> compiledTraceStructure(nn::Module& root);

// Forwards of several threads compare at once. Thread-safe.
class CompiledTraceStructureWatch {
 public:
  // True on the first call and whenever the structure (compiledTraceStructure and whatever else
  // the traces captured) differs from the previous call's.
  bool changed(std::vector<std::uintptr_t> structure);

 private:
  std::mutex mutex_;
  std::vector<std::uintptr_t> last_;  // guarded by mutex_
  bool seen_ = false;                 // guarded by mutex_
};

}  // namespace VantrelLLM
