#pragma once

// The token-stream decoder of the gpt_oss format: each sampled token goes through the Harmony
// frame parser and the output router, response text through the stop-string filter. "<|call|>"
// and "<|return|>" end the generation and are handed to the adapter first, so that the frame
// they close is settled. Malformed frames never raise and never give protocol errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "VantrelCommon/generate/stream/StopStringFilter.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "VantrelCommon/tools/channels/HarmonyFrameParser.h"
#include "VantrelCommon/tools/channels/HarmonyOutputRouter.h"

namespace VantrelCommon {

class HarmonyStreamAdapter final : public TokenStreamDecoder {
 public:
  HarmonyStreamAdapter(HarmonyFrameParser parser, HarmonyOutputRouter router,
                       StopStringFilter stopStringFilter);

  std::unordered_set<std::int64_t> additionalStopTokenIDs() const override {
    return additionalStopTokenIDs_;
  }
  bool receivesStopTokens() const override { return true; }
  bool isInsideReasoning() const override { return parser_.isInsideReasoning(); }
  std::int64_t rejectedToolCallCount() const override { return rejectedToolCallCount_; }
  bool consume(std::int64_t token, const TokenStreamEventSink& sink) override;
  bool finish(const TokenStreamEventSink& sink) override;

 private:
  bool deliver(const std::vector<HarmonyParseStep>& steps, const TokenStreamEventSink& sink);

  HarmonyFrameParser parser_;
  HarmonyOutputRouter router_;
  StopStringFilter stopStringFilter_;
  std::int64_t rejectedToolCallCount_ = 0;
  std::unordered_set<std::int64_t> additionalStopTokenIDs_;
};

}  // namespace VantrelCommon
