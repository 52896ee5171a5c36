#include "tokenizers/Vocab.h"

#include "tokenizers/TokenizerError.h"

namespace tokenizers {

void Vocab::add(std::string token, TokenId id) {
  if (id < 0 || id > kMaxId) {
    throw TokenizerLoadError("Token id " + std::to_string(id) + " is out of range");
  }
  const auto index = static_cast<std::size_t>(id);
  if (index >= tokens_.size()) {
    tokens_.resize(index + 1);
    present_.resize(index + 1, false);
  }
  // A text listed twice keeps its last id, as the reference's map does; an id keeps its first text.
  if (!present_[index]) {
    tokens_[index] = token;
    present_[index] = true;
  }
  ids_.insert_or_assign(std::move(token), id);
}

}  // namespace tokenizers
