#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nn/Module.h"

namespace nn {

// Replaces the modules at the dotted paths in one update of the module tree (by default without
// verification); lists keep the modules the replacements do not name.
void replaceModules(
    Module& model, const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& replacements,
    Verify verify = Verify::none);

}  // namespace nn
