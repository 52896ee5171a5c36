#include "engine/ChatInput.h"

#include <vector>

#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/UserInput.h"

namespace engine {

VantrelCommon::LMInput chatInput(const VantrelCommon::ModelContext& context,
                                 const std::string& systemPrompt, const std::string& userPrompt) {
  using namespace VantrelCommon;
  std::vector<Chat::Message> chat{Chat::Message::system(systemPrompt),
                                  Chat::Message::user(userPrompt)};
  return context.processor->prepare(UserInput::fromChat(
      std::move(chat), {}, std::nullopt, nlohmann::ordered_json{{"enable_thinking", false}}));
}

}  // namespace engine
