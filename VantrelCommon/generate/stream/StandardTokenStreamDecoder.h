#pragma once

// The token-stream decoder of every tool-call format without a token-level channel protocol:
// each token goes through the streaming detokenizer, the stop-string filter and the tool-call
// processor, whose outputs become response, tool-call and rejected-tool-call events. It never
// emits reasoning or protocol errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/stream/StopStringFilter.h"
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "VantrelCommon/tools/ToolCallFormat.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/ToolCallProcessor.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class StandardTokenStreamDecoder final : public TokenStreamDecoder {
 public:
  // The stop strings without the empty ones, longest first, equal lengths in ascending order.
  StandardTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer, ToolCallFormat format,
                             std::optional<ToolDefinitions> tools,
                             const std::set<std::string>& stopStrings,
                             ToolCallPolicy toolCallPolicy);

  std::int64_t rejectedToolCallCount() const override {
    return toolCallProcessor_->rejectedToolCallCount();
  }
  std::int64_t recoveredToolCallCount() const override {
    return toolCallProcessor_->recoveredToolCallCount();
  }
  bool consume(std::int64_t token, const TokenStreamEventSink& sink) override;
  // The end of the stream: what the detokenizer still holds (a character the last tokens left
  // incomplete, as the tokenizer decodes it) and what the filter holds back go to the tool-call
  // processor, which then settles what it holds.
  bool finish(const TokenStreamEventSink& sink) override;

  const ToolCallProcessor& toolCallProcessor() const { return *toolCallProcessor_; }
  const StopStringFilter& stopStringFilter() const { return stopStringFilter_; }

 private:
  static bool emit(const std::vector<ToolCallProcessor::Output>& outputs,
                   const TokenStreamEventSink& sink);

  NaiveStreamingDetokenizer detokenizer_;
  std::unique_ptr<ToolCallProcessor> toolCallProcessor_;
  StopStringFilter stopStringFilter_;
};

}  // namespace VantrelCommon
