/*
 * Chooses the decoder that turns a generation's tokens into output for a tool-call format. Two
 * formats get a channel adapter assembled from a frame parser, a part that handles the tool calls
 * and a stop-string filter. A null result from that attempt is no error but the signal to build
 * the standard decoder instead.
 */
#include "VantrelCommon/tools/ToolCallStreamDecoders.h"

#include <vector>

#include "VantrelCommon/generate/stream/StandardTokenStreamDecoder.h"
#include "VantrelCommon/generate/stream/StopStringFilter.h"
#include "VantrelCommon/tools/channels/HarmonyStreamAdapter.h"
#include "VantrelCommon/tools/channels/OnyxStreamAdapter.h"
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"

namespace VantrelCommon {
namespace {

StopStringFilter stopStringFilter(const std::set<std::string>& stopStrings) {
  return StopStringFilter(StopStringFilter::orderedStopStrings(
      std::vector<std::string>(stopStrings.begin(), stopStrings.end())));
}

}  // namespace

std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolDefinitions>& tools, const std::set<std::string>& stopStrings,
    ToolCallPolicy toolCallPolicy) {
  switch (format) {
    case ToolCallFormat::atem: {
      auto parser = OnyxFrameParser::make(tokenizer);
      if (!parser) return nullptr;
      // Every end-of-message control the tokenizer has ends the generation.
      std::unordered_set<std::int64_t> stopTokens;
      // Controls unknown to the tokenizer are skipped, so the set may hold fewer than three ids or
      // none.
      for (const auto* control : {"<|eom|>", "<|eot|>", "<|end_of_text|>"}) {
        if (const auto id = tokenizer->convertTokenToId(control)) stopTokens.insert(*id);
      }
      // Only the validation part of the policy is passed on here, while the router below receives
      // the whole policy.
      OnyxProtocolDecoder decoder(std::move(*parser), tokenizer, createParser(ToolCallFormat::atem),
                                  tools, toolCallPolicy.validation);
      return std::make_unique<OnyxStreamAdapter>(std::move(decoder), stopStringFilter(stopStrings),
                                                 std::move(stopTokens));
    }
    case ToolCallFormat::gptOSS: {
      auto parser = HarmonyFrameParser::make(tokenizer);
      if (!parser) return nullptr;
      HarmonyOutputRouter router(tokenizer, tools, toolCallPolicy);
      return std::make_unique<HarmonyStreamAdapter>(std::move(*parser), std::move(router),
                                                    stopStringFilter(stopStrings));
    }
    // Other formats have no adapter; null sends the caller to its fallback.
    default:
      return nullptr;
  }
}

std::unique_ptr<TokenStreamDecoder> makeTokenStreamDecoder(
    ToolCallFormat format, std::shared_ptr<const Tokenizer> tokenizer,
    const std::optional<ToolDefinitions>& tools, const std::set<std::string>& stopStrings,
    ToolCallPolicy toolCallPolicy) {
  // The tokenizer is passed as a copy of the shared pointer. Moving it here would leave it null
  // for the standard decoder below, which is why only the last use moves it.
  if (auto decoder =
          makeProtocolTokenStreamDecoder(format, tokenizer, tools, stopStrings, toolCallPolicy)) {
    return decoder;
  }
  return std::make_unique<StandardTokenStreamDecoder>(std::move(tokenizer), format, tools,
                                                      stopStrings, toolCallPolicy);
}

}  // namespace VantrelCommon
