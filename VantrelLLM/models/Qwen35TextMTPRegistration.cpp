/*
 * Binds four model types in the shared drafter registry to creators that decode a folder's
 * configuration and build a Qwen3.5 draft model. The text type decodes the text settings directly,
 * while the three wrapper types share one helper and are guarded by a test that turns away
 * configurations with vision settings.
 */
#include "VantrelLLM/models/Qwen35TextMTPRegistration.h"

#include <memory>

#include "VantrelCommon/generate/iterators/MTPDrafterFactory.h"
#include "VantrelLLM/models/Qwen35.h"
#include "VantrelLLM/models/Qwen35MTP.h"
#include "json/Decoder.h"
#include "json/Parse.h"

namespace VantrelLLM {

namespace {

std::shared_ptr<MTPDrafterModel> wrapperDrafter(const std::string& configuration,
                                                bool preconvertedNorms) {
  return std::make_shared<Qwen35MTPDraftModel>(
      json::decode<Qwen35Configuration>(configuration, {.allowJSON5 = true}), preconvertedNorms);
}

}  // namespace

bool Qwen35TextMTPRegistration::textOnly(const std::string& configuration) {
  try {
    const auto document = json::parse(configuration);
    if (!document.is_object()) return true;
    const auto vision = document.find("vision_config");
    if (vision == document.end() || !vision->is_object()) return true;
    // An empty object, "vision_config": {}, still counts as text-only, while {"depth": 2} does
    // not.
    return vision->empty();
  } catch (const std::exception&) {
    // Text that cannot be parsed passes the test, so that the creator's own decoding can report
    // the problem.
    return true;
  }
}

void Qwen35TextMTPRegistration::registerDrafters() {
  auto& registry = MTPDrafterTypeRegistry::shared();
  registry.registerModelType("qwen3_5_text", [](const std::string& configuration) {
    return std::make_shared<Qwen35MTPDraftModel>(
        json::decode<Qwen35TextConfiguration>(configuration, {.allowJSON5 = true}), false);
  });
  registry.registerModelType("qwen3_5_mtp", textOnly, [](const std::string& configuration) {
    return wrapperDrafter(configuration, /*preconvertedNorms=*/true);
  });
  for (const char* type : {"qwen3_5", "qwen3_5_moe"}) {
    registry.registerModelType(type, textOnly, [](const std::string& configuration) {
      return wrapperDrafter(configuration, /*preconvertedNorms=*/false);
    });
  }
}

}  // namespace VantrelLLM
