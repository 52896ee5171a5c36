#pragma once

// Fixtures of the chat-session tests: a ChatML tokenizer over single-byte tokens, the input
// processor that renders a chat through a tokenizer's template, and a scripted model whose
// logits force a reply per assistant turn.
//
// The scripted model keeps the token ids it has processed in its cache (as the keys), so its
// answer is a function of the whole prefix the cache holds, whatever was trimmed, rebuilt or
// restored: after the k-th assistant header of the prefix it writes reply k (the last reply
// repeats), then "<|im_end|>". A "%" in a reply is written as a letter that depends on every
// token before the header, so a cache holding other text than the prompt shows in the reply.

#include <mlx/mlx.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/InferenceStatePreparation.h"
#include "VantrelCommon/generate/tests/support/TinyLlama.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "test-support/ControlTokenizer.h"

namespace test_support {

using Tokens = std::vector<std::int64_t>;

// "<|im_start|>" 1000, "<|im_end|>" 1001, "<tool_call>" 1002, "</tool_call>" 1003; every other
// byte is its own token. Its template is ChatML with the calls of an assistant message as JSON
// in "<tool_call>" tags; with stripsReplies the assistant contents lose their trailing spaces.
class ChatMLTokenizer : public ControlTokenizer {
 public:
  static constexpr std::int64_t imStart = 1000;
  static constexpr std::int64_t imEnd = 1001;
  static constexpr int vocabulary = 1004;

  explicit ChatMLTokenizer(bool stripsReplies = false)
      : ControlTokenizer({"<|im_start|>", "<|im_end|>", "<tool_call>", "</tool_call>"}),
        stripsReplies_(stripsReplies) {}

  std::optional<std::string> eosToken() const override { return "<|im_end|>"; }

  std::string render(const std::vector<VantrelCommon::MessageDictionary>& messages) const {
    std::string text;
    for (const auto& message : messages) {
      const std::string role = message.value("role", "");
      std::string content = message.value("content", "");
      if (role == "assistant" && stripsReplies_) {
        while (!content.empty() && content.back() == ' ') content.pop_back();
      }
      text += "<|im_start|>" + role + "\n" + content;
      if (message.contains("tool_calls")) {
        for (const auto& call : message["tool_calls"]) {
          nlohmann::ordered_json body = {{"name", call["function"]["name"]},
                                         {"arguments", call["function"]["arguments"]}};
          text += "<tool_call>\n" + body.dump() + "\n</tool_call>";
        }
      }
      text += "<|im_end|>\n";
    }
    return text + "<|im_start|>assistant\n";
  }

  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>& messages,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>&,
      const std::optional<nlohmann::ordered_json>&) const override {
    return encode(render(messages), false);
  }

 private:
  bool stripsReplies_;
};

// Messages through the default generator, then the tokenizer's chat template.
class ChatTemplateProcessor : public VantrelCommon::UserInputProcessor {
 public:
  explicit ChatTemplateProcessor(std::shared_ptr<const VantrelCommon::Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  VantrelCommon::LMInput prepare(VantrelCommon::UserInput input) const override {
    const auto messages = VantrelCommon::DefaultMessageGenerator().generate(input);
    std::vector<std::int64_t> ids;
    try {
      ids = tokenizer_->applyChatTemplate(messages, input.tools, input.additionalContext);
    } catch (const VantrelCommon::TokenizerError&) {
      // Without a template (the gpt-oss fixture), the contents one after another.
      std::string text;
      for (const auto& message : messages) text += message.value("content", "") + "\n\n";
      ids = tokenizer_->encode(text, true);
    }
    std::vector<std::int32_t> narrow(ids.begin(), ids.end());
    return VantrelCommon::LMInput(
        mlx::core::array(narrow.data(), {static_cast<int>(narrow.size())}, mlx::core::int32));
  }

 private:
  std::shared_ptr<const VantrelCommon::Tokenizer> tokenizer_;
};

class ScriptedChatModel final : public VantrelCommon::LanguageModel {
 public:
  struct Options {
    std::vector<std::string> replies;
    // A leaf that cannot be trimmed beside the token store.
    bool trimmable = true;
    // Called with the prefix before each forward pass.
    std::function<void(const Tokens& prefix)> onStep;
  };

  explicit ScriptedChatModel(Options options) : options_(std::move(options)) {
    const ChatMLTokenizer tokenizer;
    header_ = tokenizer.encode("<|im_start|>assistant\n", false);
    for (const auto& reply : options_.replies) replies_.push_back(tokenizer.encode(reply, false));
  }

  // The next forward pass that starts at this position and feeds one token fails, once.
  void failOnceAt(int position) { failAt_ = position; }

  using VantrelCommon::LanguageModel::operator();
  using VantrelCommon::LanguageModel::prepare;

  mlx::core::array operator()(const mlx::core::array& inputs,
                              const std::optional<VantrelCommon::KVCacheList>& cache) override {
    namespace mx = mlx::core;
    const mx::array flat = mx::astype(mx::reshape(inputs, {-1}), mx::int64);
    mx::eval(flat);
    const int L = static_cast<int>(flat.size());
    Tokens prefix;
    if (cache && !cache->empty()) {
      const auto state = cache->front()->state();
      if (!state.empty()) {
        const mx::array keys = mx::astype(mx::reshape(state[0], {-1}), mx::int64);
        mx::eval(keys);
        prefix.assign(keys.data<std::int64_t>(), keys.data<std::int64_t>() + keys.size());
      }
    }
    if (L == 1 && failAt_ == static_cast<int>(prefix.size())) {
      failAt_ = -1;
      throw std::runtime_error("scripted failure");
    }
    if (options_.onStep) options_.onStep(prefix);
    if (cache && !cache->empty()) {
      const mx::array keys = mx::reshape(mx::astype(flat, mx::float32), {1, 1, L, 1});
      cache->front()->update(keys, mx::zeros_like(keys));
    }
    std::vector<float> logits(static_cast<std::size_t>(L) * ChatMLTokenizer::vocabulary, 0.0f);
    for (int i = 0; i < L; ++i) {
      prefix.push_back(flat.data<std::int64_t>()[i]);
      logits[static_cast<std::size_t>(i) * ChatMLTokenizer::vocabulary +
             static_cast<std::size_t>(next(prefix))] = 100.0f;
    }
    return mx::array(logits.data(), {1, L, ChatMLTokenizer::vocabulary}, mx::float32);
  }

  VantrelCommon::PrepareResult prepare(const VantrelCommon::LMInput& input,
                                       const VantrelCommon::KVCacheList& cache,
                                       const std::optional<VantrelCommon::LMOutput::State>&,
                                       const VantrelCommon::PrefillParameters& prefill) override {
    namespace mx = mlx::core;
    const mx::array tokens = mx::reshape(input.text.tokens, {-1});
    const int L = tokens.shape(0);
    const int processed = prefill.forEachChunk(
        L, 1, VantrelCommon::PrefillParameters::defaultStepSize, std::nullopt,
        [&](int begin, int end) {
          const auto logits =
              (*this)(mx::expand_dims(mx::slice(tokens, {begin}, {end}), 0), std::optional(cache));
          mx::eval(logits);
        });
    return VantrelCommon::PrepareResult::tokens(
        VantrelCommon::LMInput::Text(mx::slice(tokens, {processed}, {L})));
  }

  VantrelCommon::KVCacheList newCache(
      const std::optional<VantrelCommon::GenerateParameters>&) override {
    VantrelCommon::KVCacheList caches{std::make_shared<VantrelCommon::KVCacheSimple>()};
    if (!options_.trimmable) caches.push_back(std::make_shared<VantrelCommon::ArraysCache>(1));
    return caches;
  }

 private:
  std::int64_t next(const Tokens& prefix) const {
    int count = 0;
    std::size_t end = 0;
    for (std::size_t i = 0; i + header_.size() <= prefix.size(); ++i) {
      if (std::equal(header_.begin(), header_.end(), prefix.begin() + i)) {
        ++count;
        end = i + header_.size();
      }
    }
    if (count == 0 || replies_.empty()) return ChatMLTokenizer::imEnd;
    const auto& reply = replies_[std::min<std::size_t>(count - 1, replies_.size() - 1)];
    const std::size_t j = prefix.size() - end;
    if (j >= reply.size()) return ChatMLTokenizer::imEnd;
    if (reply[j] != '%') return reply[j];
    std::int64_t hash = 0;
    for (std::size_t i = 0; i < end; ++i) hash += prefix[i] * static_cast<std::int64_t>(i + 1);
    return 'a' + hash % 26;
  }

  Options options_;
  Tokens header_;
  std::vector<Tokens> replies_;
  std::atomic<int> failAt_{-1};
};

// A tiny random decoder with its parameters evaluated, as loading leaves them: the session's
// turns run on threads of their own.
inline std::shared_ptr<TinyLlama> tinyDecoder(TinyLlama::Options options) {
  auto decoder = std::make_shared<TinyLlama>(options);
  VantrelCommon::materializeModelForInference(*decoder);
  return decoder;
}

// A container over the scripted model, the ChatML tokenizer and the template processor.
inline std::shared_ptr<VantrelCommon::ModelContainer> scriptedContainer(
    std::shared_ptr<VantrelCommon::LanguageModel> model,
    std::shared_ptr<const VantrelCommon::Tokenizer> tokenizer =
        std::make_shared<ChatMLTokenizer>()) {
  VantrelCommon::ModelSettings settings;
  settings.eosTokenIds = {ChatMLTokenizer::imEnd};
  return std::make_shared<VantrelCommon::ModelContainer>(VantrelCommon::ModelContext(
      VantrelCommon::ModelConfiguration::fromDirectory("/models/scripted", settings),
      std::move(model), std::make_shared<ChatTemplateProcessor>(tokenizer), tokenizer));
}

}  // namespace test_support
