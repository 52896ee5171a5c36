#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nn/Module.h"

namespace nn {

// Replaces the modules at the dotted paths in one update of the module tree, without
// verification; lists keep the modules the replacements do not name.
void replaceModules(
    Module& model,
    const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& replacements);

}  // namespace nn
