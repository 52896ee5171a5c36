/*
 * Keeps the vocabulary as a vector whose index is the token id, and answers each query by a plain
 * scan or index into it. Encoding matches token texts against the input, while decoding goes
 * through the id lookup and so shares its handling of gaps and unknown ids. Nothing changes after
 * construction, so calls do not affect each other.
 */
#include "support/FakeTokenizer.h"

#include <gtest/gtest.h>

namespace GuidedGeneration::testing {

FakeTokenizer::FakeTokenizer(std::vector<std::optional<std::string>> tokens,
                             std::set<std::int64_t> controlTokens, std::optional<std::string> eos,
                             std::optional<std::string> unknown)
    : tokens_(std::move(tokens)),
      control_(std::move(controlTokens)),
      eos_(std::move(eos)),
      unknown_(std::move(unknown)) {}

std::vector<std::int64_t> FakeTokenizer::encode(std::string_view text, bool) const {
  std::vector<std::int64_t> ids;
  std::size_t at = 0;
  while (at < text.size()) {
    std::int64_t best = -1;
    std::size_t bestLength = 0;
    for (std::size_t id = 0; id < tokens_.size(); ++id) {
      const auto& token = tokens_[id];
      if (!token || token->empty() || control_.contains(static_cast<std::int64_t>(id))) continue;
      // Only a strictly longer match replaces the best one, so of two equal texts the lower id
      // wins. With "a" at 1 and "ab" at 2, "aba" encodes to 2, 1.
      if (token->size() > bestLength && text.substr(at).starts_with(*token)) {
        best = static_cast<std::int64_t>(id);
        bestLength = token->size();
      }
    }
    // A byte that starts no token is dropped without an id, so decoding may give back less than
    // was encoded.
    if (best < 0) {
      ++at;
      continue;
    }
    ids.push_back(best);
    at += bestLength;
  }
  return ids;
}

std::string FakeTokenizer::decode(std::span<const std::int64_t> tokenIds,
                                  bool skipSpecialTokens) const {
  std::string text;
  for (std::int64_t id : tokenIds) {
    if (skipSpecialTokens && control_.contains(id)) continue;
    // Gaps and ids outside the vocabulary add nothing to the text.
    if (auto token = convertIdToToken(id)) text += *token;
  }
  return text;
}

std::optional<std::int64_t> FakeTokenizer::convertTokenToId(std::string_view token) const {
  for (std::size_t id = 0; id < tokens_.size(); ++id) {
    if (tokens_[id] && *tokens_[id] == token) return static_cast<std::int64_t>(id);
  }
  return std::nullopt;
}

std::optional<std::string> FakeTokenizer::convertIdToToken(std::int64_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size()) return std::nullopt;
  return tokens_[static_cast<std::size_t>(id)];
}

std::vector<std::int64_t> FakeTokenizer::applyChatTemplate(
    const std::vector<VantrelCommon::MessageDictionary>&,
    const std::optional<std::vector<VantrelCommon::ToolSpec>>&,
    const std::optional<nlohmann::ordered_json>&) const {
  throw VantrelCommon::TokenizerError::missingChatTemplate();
}

std::int64_t FakeTokenizer::id(const std::string& token) const {
  auto found = convertTokenToId(token);
  // The failure is recorded without ending the test, so the caller goes on with -1.
  if (!found) ADD_FAILURE() << "no token " << token;
  return found.value_or(-1);
}

std::shared_ptr<FakeTokenizer> toyTokenizer(const std::vector<std::string>& texts) {
  // The end token takes id 0, so the first given text has id 1.
  std::vector<std::optional<std::string>> tokens = {"<eos>"};
  for (const auto& text : texts) tokens.emplace_back(text);
  return std::make_shared<FakeTokenizer>(std::move(tokens), std::set<std::int64_t>{0}, "<eos>");
}

}  // namespace GuidedGeneration::testing
