#include "engine/ChatInput.h"

#include <mlx/mlx.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/UserInput.h"
#include "nn/Embedding.h"
#include "service/OrletLLMFailure.h"

namespace engine {
namespace {

namespace mx = mlx::core;

// The rows of the model's token table: its first embedding layer.
std::optional<std::int64_t> tokenTableRows(nn::Module& model) {
  for (const auto& module : model.modules()) {
    if (const auto* embedding = dynamic_cast<const nn::Embedding*>(module.get()))
      return embedding->weight.shape(0);
  }
  return std::nullopt;
}

void checkTokenIds(const mx::array& tokens, nn::Module& model) {
  const auto rows = tokenTableRows(model);
  if (!rows) return;
  auto ids = mx::astype(mx::flatten(tokens), mx::int64);
  ids.eval();
  const std::int64_t* values = ids.data<std::int64_t>();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (values[i] < 0 || values[i] >= *rows) {
      throw service::OrletLLMFailure::modelUnreadable(
          "the tokenizer gave the token id " + std::to_string(values[i]) +
          ", beyond the model's vocabulary of " + std::to_string(*rows) + " tokens");
    }
  }
}

}  // namespace

VantrelCommon::LMInput chatInput(const VantrelCommon::ModelContext& context,
                                 const std::string& systemPrompt, const std::string& userPrompt) {
  using namespace VantrelCommon;
  // Without a system prompt the template's own default applies: some models (SmolLM2) answer
  // worse under a system message the template would not have written.
  std::vector<Chat::Message> chat;
  if (!systemPrompt.empty()) chat.push_back(Chat::Message::system(systemPrompt));
  chat.push_back(Chat::Message::user(userPrompt));
  auto input = context.processor->prepare(UserInput::fromChat(
      std::move(chat), {}, std::nullopt, nlohmann::ordered_json{{"enable_thinking", false}}));
  // The model cannot start from nothing (the framework would fail reshaping its first step).
  if (input.text.tokens.size() == 0) {
    if (systemPrompt.empty() && userPrompt.empty())
      throw service::OrletLLMFailure::engine("the prompt is empty");
    throw service::OrletLLMFailure::modelUnreadable("the chat template gives an empty prompt");
  }
  checkTokenIds(input.text.tokens, *context.model);
  return input;
}

}  // namespace engine
