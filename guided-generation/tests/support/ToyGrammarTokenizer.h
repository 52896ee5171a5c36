#pragma once

// The grammar's view of a scripted test tokenizer.

#include <memory>

#include "guided-generation/GrammarTokenizer.h"
#include "support/FakeTokenizer.h"

namespace GuidedGeneration::testing {

// The grammar tokenizer of the host's vocabulary, whose only stop token is id 0.
std::shared_ptr<const GrammarTokenizer> toyGrammarTokenizer(const FakeTokenizer& host);

}  // namespace GuidedGeneration::testing
