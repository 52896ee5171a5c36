#pragma once

// Test helper: the engine's tokenizer over the tokenizer library and its loader, under the names
// the tests use.

#include "engine/TokenizerBridge.h"
#include "engine/TransformersTokenizerLoader.h"

namespace test_support {

using LibraryTokenizer = engine::TokenizerBridge;
using LibraryTokenizerLoader = engine::TransformersTokenizerLoader;

using VantrelCommon::MessageDictionary;
using VantrelCommon::Tokenizer;
using VantrelCommon::TokenizerError;
using VantrelCommon::ToolSpec;

}  // namespace test_support
