#pragma once

// The engine's view of a tokenizer: the core never reads tokenizer files itself; the engine
// backend supplies an implementation over the tokenizer library. Token ids are signed 64-bit.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VantrelCommon {

// One message of a chat template's "messages" (an object with string keys), one tool
// specification, or the extra template values (an object).
using MessageDictionary = nlohmann::ordered_json;
using ToolSpec = nlohmann::ordered_json;

// Implementations are immutable once loaded: every method may be called from any thread.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  virtual std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const = 0;
  virtual std::string decode(std::span<const std::int64_t> tokenIds,
                             bool skipSpecialTokens) const = 0;
  virtual std::optional<std::int64_t> convertTokenToId(std::string_view token) const = 0;
  virtual std::optional<std::string> convertIdToToken(std::int64_t id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // Renders the chat template and encodes the prompt. Throws TokenizerError::missingChatTemplate
  // when there is no template.
  virtual std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>& messages,
      const std::optional<std::vector<ToolSpec>>& tools,
      const std::optional<nlohmann::ordered_json>& additionalContext) const = 0;

  // Conveniences every caller uses instead of the raw requirements (implementations hide these
  // overloads, so call them through a Tokenizer reference).
  std::optional<std::int64_t> eosTokenId() const {
    auto token = eosToken();
    return token ? convertTokenToId(*token) : std::nullopt;
  }
  std::optional<std::int64_t> unknownTokenId() const {
    auto token = unknownToken();
    return token ? convertTokenToId(*token) : std::nullopt;
  }
  std::vector<std::int64_t> encode(std::string_view text) const { return encode(text, true); }
  // Special tokens stay in the text.
  std::string decode(std::span<const std::int64_t> tokenIds) const {
    return decode(tokenIds, false);
  }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>& messages) const {
    return applyChatTemplate(messages, std::nullopt, std::nullopt);
  }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>& messages,
      const std::optional<std::vector<ToolSpec>>& tools) const {
    return applyChatTemplate(messages, tools, std::nullopt);
  }
};

class TokenizerError : public std::runtime_error {
 public:
  enum class Kind { missingChatTemplate };

  static TokenizerError missingChatTemplate() {
    return TokenizerError(Kind::missingChatTemplate,
                          "This tokenizer does not have a chat template.");
  }
  Kind kind() const { return kind_; }
  bool operator==(const TokenizerError& other) const { return kind_ == other.kind_; }

 private:
  TokenizerError(Kind kind, const char* message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace VantrelCommon
