/*
 * Flattens a module tree into numbers, three per module, so that two states of it can be told
 * apart by comparing vectors.
 */
#include "VantrelLLM/CompiledTraceStructure.h"

#include <typeinfo>
#include <utility>

#include "VantrelCommon/lora/LoRALayer.h"

namespace VantrelLLM {

std::vector<std::uintptr_t> compiledTraceStructure(nn::Module& root) {
  std::vector<std::uintptr_t> out;
  root.visit([&out](const std::string&, nn::Module& m) {
    out.push_back(reinterpret_cast<std::uintptr_t>(&m));
    out.push_back(typeid(m).hash_code());
    // Plain modules give 0 or 1; an adapter adds 2 when on or 4 when off, so an enabled one in
    // training gives 3.
    std::uintptr_t flags = m.training() ? 1 : 0;
    if (const auto* lora = dynamic_cast<const VantrelCommon::LoRALayer*>(&m))
      flags |= lora->loraEnabled() ? 2 : 4;
    out.push_back(flags);
  });
  return out;
}

bool CompiledTraceStructureWatch::changed(std::vector<std::uintptr_t> structure) {
  const std::lock_guard guard(mutex_);
  const bool different = !seen_ || structure != last_;
  last_ = std::move(structure);
  seen_ = true;
  return different;
}

}  // namespace VantrelLLM
