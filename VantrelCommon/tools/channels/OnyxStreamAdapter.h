#pragma once

// The token-stream decoder of the atem format. The protocol decoder turns the Onyx frame
// parser's events into stream events: reasoning frames as reasoning text, user frames as
// response text, a tool frame's body read as an ATEM call of the named tool; framing errors
// become protocol errors. The adapter adds the stop-string filter. "<|eom|>" and "<|eot|>" end
// the generation and are handed to the adapter first. Values owned by one generation.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/stream/StopStringFilter.h"
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/channels/OnyxFrameParser.h"
#include "VantrelCommon/tools/parsers/ToolCallParser.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class OnyxProtocolDecoder {
 public:
  // toolParser reads a tool frame's body (the atem format's parser).
  OnyxProtocolDecoder(OnyxFrameParser parser, std::shared_ptr<const Tokenizer> tokenizer,
                      std::shared_ptr<const ToolCallParser> toolParser,
                      std::optional<ToolDefinitions> tools,
                      ToolCallValidationPolicy validationPolicy);

  std::optional<TokenStreamEvent> route(const OnyxFrameEvent& event);
  // At the end of the stream: the text the reasoning and user frames still hold back.
  std::vector<TokenStreamEvent> finish();

  OnyxFrameParser& parser() { return parser_; }
  bool isInsideReasoning() const { return isInsideReasoning_; }

 private:
  TokenStreamEvent routeToolFrame(const std::string& name,
                                  const std::vector<std::int64_t>& tokens) const;
  // What the detokenizer still holds back, as a reasoning or response event, and a fresh
  // detokenizer in its place.
  std::optional<TokenStreamEvent> flush(NaiveStreamingDetokenizer& detokenizer, bool reasoning);

  OnyxFrameParser parser_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::shared_ptr<const ToolCallParser> toolParser_;
  std::optional<ToolDefinitions> tools_;
  ToolCallValidationPolicy validationPolicy_;
  NaiveStreamingDetokenizer reasoningDetokenizer_;
  NaiveStreamingDetokenizer responseDetokenizer_;
  bool isInsideReasoning_ = false;
};

class OnyxStreamAdapter final : public TokenStreamDecoder {
 public:
  // additionalStopTokenIDs: the ids of "<|eom|>" and "<|eot|>" that the tokenizer knows.
  OnyxStreamAdapter(OnyxProtocolDecoder protocolDecoder, StopStringFilter stopStringFilter,
                    std::unordered_set<std::int64_t> additionalStopTokenIDs);

  std::unordered_set<std::int64_t> additionalStopTokenIDs() const override {
    return additionalStopTokenIDs_;
  }
  bool receivesStopTokens() const override { return true; }
  bool isInsideReasoning() const override { return protocolDecoder_.isInsideReasoning(); }
  std::int64_t rejectedToolCallCount() const override { return rejectedToolCallCount_; }
  bool consume(std::int64_t token, const TokenStreamEventSink& sink) override;
  bool finish(const TokenStreamEventSink& sink) override;

 private:
  OnyxProtocolDecoder protocolDecoder_;
  StopStringFilter stopStringFilter_;
  std::int64_t rejectedToolCallCount_ = 0;
  std::unordered_set<std::int64_t> additionalStopTokenIDs_;
};

}  // namespace VantrelCommon
