/*
 * Loads a tokenizer folder and runs text through its components in both directions. encode cuts
 * out added tokens, pre-tokenizes and models the remaining pieces, then lets the post-processor
 * add special tokens; decode maps ids back to text and joins it. Chat rendering picks a template,
 * builds its context and can feed the result to encode. fromFolder fills an Impl that is
 * afterwards shared as const, so the public methods only read it.
 */
#include "tokenizers/Tokenizer.h"

#include <nlohmann/json.hpp>

#include "json/Parse.h"
#include "tokenizers/AddedVocabulary.h"
#include "tokenizers/Decoder.h"
#include "tokenizers/Model.h"
#include "tokenizers/Normalizer.h"
#include "tokenizers/PostProcessor.h"
#include "tokenizers/PreTokenizer.h"
#include "tokenizers/TokenizerConfig.h"
#include "unicode/Unicode.h"

namespace tokenizers {

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> preTokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> postProcessor;
  std::unique_ptr<Decoder> decoder;
  AddedVocabulary added;
  TokenizerConfig config;

  // Added tokens are looked up before the model's vocabulary, here and in textOf, so an added
  // token wins when both know the same text or id.
  std::optional<TokenId> idOf(std::string_view token) const {
    if (auto id = added.find(token)) return id;
    return model->vocab().find(token);
  }
  // Returns a pointer into this object's tables, or null when neither knows the id; it must not
  // outlive the Impl.
  const std::string* textOf(TokenId id) const {
    if (const AddedToken* t = added.token(id)) return &t->content;
    return model->vocab().token(id);
  }
};

namespace {

// The largest published tokenizer.json files are some tens of MB (Gemma 3's, with its 262,144
// tokens, is 33 MB); the document and the tables built from it take about 20 times the text.
constexpr std::size_t kMaxTokenizerBytes = 64u << 20;

// Folders whose configuration sets add_bos_token / add_eos_token get the template those flags
// describe, as the reference's Llama-style tokenizers rebuild it.
void applyBosEosFlags(Tokenizer::Impl& impl) {
  const TokenizerConfig& c = impl.config;
  // A flag that is present but false still counts: with add_bos_token false and add_eos_token
  // unset, the processor from tokenizer.json is replaced by one that gets neither token.
  if (!c.addBosToken && !c.addEosToken) return;
  std::optional<TokenId> bos;
  std::optional<TokenId> eos;
  // The id stays empty when the flag is off, the token is not configured, or idOf does not find
  // its text. The lookup needs the model and added tokens to be loaded already.
  if (c.addBosToken.value_or(false) && c.bosToken) bos = impl.idOf(*c.bosToken);
  if (c.addEosToken.value_or(false) && c.eosToken) eos = impl.idOf(*c.eosToken);
  impl.postProcessor = makeBosEosProcessor(bos, eos);
}

// Picks by explicit name, then the sole template whatever its name, then "tool_use" if tools were
// given, then "default". An explicit name that is absent throws rather than falling back. The
// reference points into config.
const ChatTemplate& chooseTemplate(const TokenizerConfig& config,
                                   const nlohmann::ordered_json& tools, const std::string& name) {
  const auto& templates = config.chatTemplates;
  if (templates.empty()) throw MissingChatTemplateError();
  if (!name.empty()) {
    auto it = templates.find(name);
    if (it == templates.end()) {
      throw MissingChatTemplateError("This tokenizer has no chat template named \"" + name + "\".");
    }
    return it->second;
  }
  if (templates.size() == 1) return templates.begin()->second;
  if (!tools.is_null()) {
    if (auto it = templates.find("tool_use"); it != templates.end()) return it->second;
  }
  if (auto it = templates.find("default"); it != templates.end()) return it->second;
  throw MissingChatTemplateError(
      "This tokenizer has several chat templates and none is named \"default\".");
}

}  // namespace

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Tokenizer Tokenizer::fromFolder(const std::filesystem::path& folder, bool strict) {
  auto impl = std::make_shared<Impl>();
  const auto path = folder / "tokenizer.json";
  // The error_code overload reports failure through the status instead of throwing, so a missing
  // file and an unreadable path can get different messages.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::is_regular_file(status)) {
    // A name that cannot even be looked at (a symlink loop) says why.
    if (!std::filesystem::status_known(status))
      throw TokenizerLoadError("tokenizer.json cannot be read: " + ec.message());
    throw TokenizerLoadError("No tokenizer.json in " + folder.string());
  }
  nlohmann::json document;
  try {
    // The same size limit covers reading and parsing, and the depth limit bounds nesting. Failures
    // of either step surface as TokenizerLoadError.
    document = json::parse(json::readFile(path, kMaxTokenizerBytes),
                           {.limits = {.maxDepth = 64, .maxBytes = kMaxTokenizerBytes}});
  } catch (const std::exception& e) {
    throw TokenizerLoadError("tokenizer.json cannot be read: " + std::string(e.what()));
  }
  if (!document.is_object()) throw TokenizerLoadError("tokenizer.json is not an object");
  try {
    // Stands in for absent members. It is declared outside the lambda because the lambda returns a
    // reference to it.
    const nlohmann::json null;
    auto member = [&](const char* key) -> const nlohmann::json& {
      auto it = document.find(key);
      return it == document.end() ? null : *it;
    };
    impl->normalizer = makeNormalizer(member("normalizer"), strict);
    impl->preTokenizer = makePreTokenizer(member("pre_tokenizer"), strict);
    impl->model = makeModel(member("model"));
    impl->postProcessor = makePostProcessor(member("post_processor"), strict);
    impl->decoder = makeDecoder(member("decoder"), strict);
    // Built after the normalizer, which it takes as an argument.
    impl->added =
        AddedVocabulary(AddedVocabulary::parse(member("added_tokens")), impl->normalizer.get());
  } catch (const nlohmann::json::exception& e) {
    throw TokenizerLoadError("tokenizer.json is malformed: " + std::string(e.what()));
  }
  // The flags step comes last: it reads the config, looks ids up in the model and added tokens,
  // and may replace the post-processor set above.
  impl->config = TokenizerConfig::read(folder, strict);
  applyBosEosFlags(*impl);
  return Tokenizer(std::move(impl));
}

std::vector<std::int64_t> Tokenizer::encode(std::string_view input, bool addSpecialTokens) const {
  const Impl& impl = *impl_;
  // Declared at function scope because input may become a view of it and is used until the loop
  // ends.
  std::string repaired;
  if (!unicode::isValidUtf8(input)) {
    repaired = unicode::repairUtf8(input);
    input = repaired;
  }
  std::vector<TokenId> ids;
  std::vector<PreToken> words;
  for (TextPiece& piece : impl.added.extractAndNormalize(input, impl.normalizer.get())) {
    // An added token already has its id and bypasses both the pre-tokenizer and the model.
    if (piece.token) {
      ids.push_back(*piece.token);
      continue;
    }
    // The vector is reused between pieces; clearing it keeps words of the previous piece from
    // being tokenized again.
    words.clear();
    words.push_back({std::move(piece.text), piece.atStart});
    if (impl.preTokenizer) impl.preTokenizer->preTokenize(words);
    for (const PreToken& word : words) impl.model->tokenize(word.text, ids);
  }
  // Runs once on the complete id sequence, not per piece, so special tokens frame the whole input.
  if (addSpecialTokens && impl.postProcessor) impl.postProcessor->addSpecialTokens(ids);
  return {ids.begin(), ids.end()};
}

std::string Tokenizer::decode(std::span<const std::int64_t> ids, bool skipSpecialTokens) const {
  const Impl& impl = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (std::int64_t id64 : ids) {
    // Checked before the cast, since narrowing an out-of-range id could turn it into a different
    // valid one. Such ids are skipped, not reported.
    if (id64 < 0 || id64 > Vocab::kMaxId) continue;
    const auto id = static_cast<TokenId>(id64);
    const std::string* text = impl.textOf(id);
    // Unknown ids are dropped silently, and special ones too if the caller asked for that.
    if (text == nullptr || (skipSpecialTokens && impl.added.isSpecial(id))) continue;
    tokens.push_back(*text);
  }
  std::string out;
  if (impl.decoder) {
    // The decoder edits the token list in place and is responsible for spacing, so its results are
    // joined without separators. Without a decoder, tokens are joined by single spaces.
    impl.decoder->decodeChain(tokens);
    for (const std::string& t : tokens) out.append(t);
  } else {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out.append(tokens[i]);
    }
  }
  if (impl.config.cleanUpTokenizationSpaces) out = cleanUpTokenization(std::move(out));
  return out;
}

std::optional<std::int64_t> Tokenizer::tokenToId(std::string_view token) const {
  if (auto id = impl_->idOf(token)) return *id;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::idToToken(std::int64_t id) const {
  if (id < 0 || id > Vocab::kMaxId) return std::nullopt;
  if (const std::string* text = impl_->textOf(static_cast<TokenId>(id))) return *text;
  return std::nullopt;
}

// Counts added tokens only when the model lacks their id. With 100 model tokens at ids 0 to 99 and
// added tokens at 99 and 100, the result is 101.
std::size_t Tokenizer::vocabularySize() const {
  const Vocab& vocab = impl_->model->vocab();
  std::size_t size = vocab.size();
  for (const AddedToken& t : impl_->added.tokens()) {
    if (vocab.token(t.id) == nullptr) ++size;
  }
  return size;
}

// This and the next three getters return references into the shared Impl, valid while some
// Tokenizer still holds it.
const std::optional<std::string>& Tokenizer::bosToken() const {
  return impl_->config.bosToken;
}
const std::optional<std::string>& Tokenizer::eosToken() const {
  return impl_->config.eosToken;
}
const std::optional<std::string>& Tokenizer::unknownToken() const {
  return impl_->config.unknownToken;
}
const std::optional<std::string>& Tokenizer::padToken() const {
  return impl_->config.padToken;
}

bool Tokenizer::hasChatTemplate() const {
  return !impl_->config.chatTemplates.empty();
}

// Later writes to the context win: additionalContext can override bos_token and the other special
// tokens, but not messages, tools or add_generation_prompt, which are set after it.
std::string Tokenizer::renderChatTemplate(const nlohmann::ordered_json& messages,
                                          const nlohmann::ordered_json& tools,
                                          const nlohmann::ordered_json& additionalContext,
                                          const ChatTemplateOptions& options) const {
  const TokenizerConfig& config = impl_->config;
  const ChatTemplate& chosen = chooseTemplate(config, tools, options.templateName);
  // A template's parse error is kept with it and raised only when that template is chosen, so the
  // folder's other templates stay usable.
  if (chosen.parseError) std::rethrow_exception(chosen.parseError);
  if (!messages.is_array()) throw TokenizerError("Chat messages must be a list");
  if (!tools.is_null() && !tools.is_array()) throw TokenizerError("Chat tools must be a list");
  if (!additionalContext.is_null() && !additionalContext.is_object()) {
    throw TokenizerError("Additional chat-template context must be an object");
  }
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  const std::pair<const char*, const std::optional<std::string>*> specials[] = {
      {"bos_token", &config.bosToken},
      {"eos_token", &config.eosToken},
      {"unk_token", &config.unknownToken},
      {"pad_token", &config.padToken},
  };
  for (const auto& [key, value] : specials) {
    // Tokens that are not configured are left out of the context rather than set to null, so a
    // template sees them as undefined.
    if (*value) context[key] = **value;
  }
  if (additionalContext.is_object()) {
    for (const auto& [key, value] : additionalContext.items()) context[key] = value;
  }
  context["messages"] = messages;
  // Absent tools are passed as none, as the reference library does: templates test both
  // `tools is none` and `tools is defined`.
  context["tools"] = tools;
  context["add_generation_prompt"] = options.addGenerationPrompt;
  return chosen.parsed->render(context, options.render);
}

std::vector<std::int64_t> Tokenizer::applyChatTemplate(
    const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools,
    const nlohmann::ordered_json& additionalContext, const ChatTemplateOptions& options) const {
  // Passes false because the template can write bos_token and the like itself; letting the
  // post-processor add them too could double them. Added tokens written in the rendered text are
  // still recognized by encode.
  return encode(renderChatTemplate(messages, tools, additionalContext, options), false);
}

}  // namespace tokenizers
