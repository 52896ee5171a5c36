#pragma once

#include <stdexcept>
#include <string>

namespace tokenizers {

// Base of every error of the tokenizer library; what() is the message text.
class TokenizerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tokenizer folder that cannot be read: a missing or broken file, or content that does not
// describe a tokenizer this library can build.
class TokenizerLoadError : public TokenizerError {
 public:
  using TokenizerError::TokenizerError;
};

// A component type (model, normalizer, pre-tokenizer, post-processor, decoder) this library does
// not implement.
class UnsupportedComponentError : public TokenizerLoadError {
 public:
  using TokenizerLoadError::TokenizerLoadError;
};

// The folder has no chat template, or none of the requested name.
class MissingChatTemplateError : public TokenizerError {
 public:
  MissingChatTemplateError() : TokenizerError("This tokenizer does not have a chat template.") {}
  using TokenizerError::TokenizerError;
};

}  // namespace tokenizers
