#pragma once

// The real tokenizer folders of the fixture packages behind the engine's tokenizer protocol, for
// the tests and benchmarks.

#include <memory>
#include <string>

#include "VantrelCommon/generate/Tokenizer.h"

namespace GuidedGeneration::testing {

// A real tokenizer folder of the fixture packages ("llama3", "llama2", "qwen3", ...), loaded once
// per process; null when the packages are not installed.
std::shared_ptr<const VantrelCommon::Tokenizer> realTokenizer(const std::string& name);

}  // namespace GuidedGeneration::testing
