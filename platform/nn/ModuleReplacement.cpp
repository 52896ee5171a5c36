#include "nn/ModuleReplacement.h"

namespace nn {

namespace {

void padLists(ModuleChildren& replacements, const Module& module);

void padItem(ModuleChildren::Item& item, const ModuleChildren::Item& own) {
  if (item.isList() && own.isList()) {
    auto& list = item.list();
    const auto& ownList = own.list();
    if (list.size() < ownList.size()) list.resize(ownList.size());
    for (std::size_t i = 0; i < ownList.size(); ++i) padItem(list[i], ownList[i]);
  } else if (item.isDictionary() && own.isValue() && own.value()) {
    padLists(item.dictionary(), *own.value());
  }
}

// Pads each list of a replacement tree with empty entries up to the length of the module's own
// list: update() takes a list of modules of another length for a whole new list, so replacing
// only the leading layers of a list would drop the layers after them.
void padLists(ModuleChildren& replacements, const Module& module) {
  const auto own = module.children();
  for (const auto& key : replacements.keys()) {
    if (const auto* ownItem = own.find(key)) padItem(*replacements.find(key), *ownItem);
  }
}

}  // namespace

void replaceModules(
    Module& model, const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& replacements,
    Verify verify) {
  if (replacements.empty()) return;
  auto tree = ModuleChildren::unflattened(replacements);
  padLists(tree, model);
  model.update(tree, verify);
}

}  // namespace nn
