#pragma once

// Tokenizers of Hugging Face tokenizer folders: tokenizer.json (BPE, WordPiece, Unigram and
// WordLevel models with their normalizers, pre-tokenizers, post-processors, decoders and added
// tokens), tokenizer_config.json and special_tokens_map.json (special tokens, flags, chat
// template), chat_template.jinja and chat_template.json. Chat templates render through the jinja
// engine. Loading reads the folder only; nothing is ever fetched.
// Not for: training, offsets and alignments, pairs of sequences, padding or truncation.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/RenderOptions.h"
#include "tokenizers/TokenizerError.h"

namespace tokenizers {

struct ChatTemplateOptions {
  // Ends the prompt with the header of an assistant turn.
  bool addGenerationPrompt = true;
  // One of the folder's named templates; empty picks "tool_use" when tools are given and it
  // exists, else "default".
  std::string templateName;
  // Limits and clock of the render.
  jinja::RenderOptions render;
};

// An immutable tokenizer; copies share it. Every method may be called from any thread.
class Tokenizer {
 public:
  // Builds the tokenizer of a local folder. `strict`: component types this library does not know
  // and a broken tokenizer_config.json are errors; otherwise unknown components are left out and
  // a broken configuration is ignored. Throws TokenizerLoadError (UnsupportedComponentError for an
  // unknown model or component type).
  static Tokenizer fromFolder(const std::filesystem::path& folder, bool strict = true);

  // Ill-formed UTF-8 in `text` is read as U+FFFD.
  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens = true) const;
  // Ids the vocabulary lacks are skipped; incomplete UTF-8 decodes to U+FFFD.
  std::string decode(std::span<const std::int64_t> ids, bool skipSpecialTokens = false) const;

  std::optional<std::int64_t> tokenToId(std::string_view token) const;
  std::optional<std::string> idToToken(std::int64_t id) const;
  std::size_t vocabularySize() const;

  const std::optional<std::string>& bosToken() const;
  const std::optional<std::string>& eosToken() const;
  const std::optional<std::string>& unknownToken() const;
  const std::optional<std::string>& padToken() const;

  bool hasChatTemplate() const;

  // Renders the chat template and encodes the prompt without adding special tokens. `messages` is
  // a list of message objects; `tools` a list of tool objects or null (passed as none);
  // `additionalContext` an object of extra template variables or null. Throws
  // MissingChatTemplateError when the folder has no (such) template, TokenizerError for
  // arguments of the wrong shape, and the jinja engine's errors unchanged.
  std::vector<std::int64_t> applyChatTemplate(const nlohmann::ordered_json& messages,
                                              const nlohmann::ordered_json& tools,
                                              const nlohmann::ordered_json& additionalContext,
                                              const ChatTemplateOptions& options = {}) const;
  // The rendered prompt text only.
  std::string renderChatTemplate(const nlohmann::ordered_json& messages,
                                 const nlohmann::ordered_json& tools,
                                 const nlohmann::ordered_json& additionalContext,
                                 const ChatTemplateOptions& options = {}) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tokenizers
