/*
 * Turns generated tokens into stream events, one token at a time. Each token goes through the
 * frame parser, and the resulting frame event is routed by its recipient: user and reasoning text
 * is detokenized as it arrives, while a tool frame yields its single event only when it ends.
 * Events then pass through the stop-string filter on their way to the sink. At the end of
 * generation, finish must run once after the last token, because the detokenizers, the parser and
 * the filter may each still hold something back.
 */
#include "VantrelCommon/tools/channels/OnyxStreamAdapter.h"

#include "VantrelCommon/tools/ToolCallIDs.h"
#include "VantrelCommon/tools/channels/ChannelEventDelivery.h"
#include "VantrelCommon/tools/validation/ToolCallValidation.h"

namespace VantrelCommon {

// The tokenizer is copied into two members before its last use moves it. Members initialize in
// declaration order, so responseDetokenizer_ must stay declared after the others that take the
// tokenizer.
OnyxProtocolDecoder::OnyxProtocolDecoder(OnyxFrameParser parser,
                                         std::shared_ptr<const Tokenizer> tokenizer,
                                         std::shared_ptr<const ToolCallParser> toolParser,
                                         std::optional<ToolDefinitions> tools,
                                         ToolCallValidationPolicy validationPolicy)
    : parser_(std::move(parser)),
      tokenizer_(tokenizer),
      toolParser_(std::move(toolParser)),
      tools_(std::move(tools)),
      validationPolicy_(validationPolicy),
      reasoningDetokenizer_(tokenizer),
      responseDetokenizer_(std::move(tokenizer)) {}

std::optional<TokenStreamEvent> OnyxProtocolDecoder::route(const OnyxFrameEvent& event) {
  using Kind = OnyxRecipient::Kind;
  const auto recipient = event.header.recipient.kind;
  switch (event.kind) {
    case OnyxFrameEvent::Kind::headerComplete:
      isInsideReasoning_ = recipient == Kind::reasoning;
      return std::nullopt;
    case OnyxFrameEvent::Kind::payloadToken: {
      isInsideReasoning_ = recipient == Kind::reasoning;
      // Tool tokens produce nothing here because the frameEnd event carries the whole body. Tokens
      // for an unknown recipient are dropped, and the frame is reported once, at its end.
      if (recipient != Kind::user && recipient != Kind::reasoning) return std::nullopt;
      auto& detokenizer = recipient == Kind::user ? responseDetokenizer_ : reasoningDetokenizer_;
      detokenizer.append(event.token);
      const auto text = detokenizer.next();
      // The token stays in the detokenizer even when no text is ready, so its text can come out
      // with a later token or at the flush.
      if (!text || text->empty()) return std::nullopt;
      return recipient == Kind::user ? TokenStreamEvent::response(*text)
                                     : TokenStreamEvent::reasoning(*text);
    }
    case OnyxFrameEvent::Kind::frameEnd:
      isInsideReasoning_ = false;
      switch (recipient) {
        case Kind::reasoning:
          return flush(reasoningDetokenizer_, true);
        case Kind::user:
          return flush(responseDetokenizer_, false);
        case Kind::unknown:
          return TokenStreamEvent::protocolError("Rejected Onyx frame with an empty recipient");
        case Kind::tool:
          return routeToolFrame(event.header.recipient.name, event.tokens);
      }
      return std::nullopt;
    case OnyxFrameEvent::Kind::protocolError:
      isInsideReasoning_ = false;
      return TokenStreamEvent::protocolError(event.message);
    case OnyxFrameEvent::Kind::nothing:
      isInsideReasoning_ = false;
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<TokenStreamEvent> OnyxProtocolDecoder::finish() {
  std::vector<TokenStreamEvent> events;
  if (auto event = flush(reasoningDetokenizer_, true)) events.push_back(std::move(*event));
  if (auto event = flush(responseDetokenizer_, false)) events.push_back(std::move(*event));
  return events;
}

std::optional<TokenStreamEvent> OnyxProtocolDecoder::flush(NaiveStreamingDetokenizer& detokenizer,
                                                           bool reasoning) {
  const auto rest = detokenizer.flush();
  // Starting afresh keeps one frame's tokens from affecting the text of the next, and keeps
  // flushed text from being emitted again by a later flush.
  detokenizer = NaiveStreamingDetokenizer(tokenizer_);
  if (!rest) return std::nullopt;
  return reasoning ? TokenStreamEvent::reasoning(*rest) : TokenStreamEvent::response(*rest);
}

TokenStreamEvent OnyxProtocolDecoder::routeToolFrame(
    const std::string& name, const std::vector<std::int64_t>& tokens) const {
  const std::string text = tokenizer_->decode(tokens, false);
  auto parsed = toolParser_->parse(text, tools_);
  // The header and the body must name the same tool: a frame addressed to "f" whose body parses as
  // a call of "g" becomes a protocol error, as does a body that does not parse.
  if (!parsed || parsed->function.name != name) {
    return TokenStreamEvent::protocolError("Rejected Onyx tool frame for recipient " + name);
  }
  auto [call, violation] = checkToolCall(*parsed, tools_, validationPolicy_);
  // A call that parsed but failed validation is reported with its raw text and the violation, not
  // as a protocol error.
  if (violation) {
    return TokenStreamEvent::rejectedToolCall(
        RejectedToolCall::make(RejectedToolCall::Reason::invalidArguments, ToolCallFormat::atem,
                               name, std::nullopt, text, std::move(violation)));
  }
  // The id is assigned only once the call is accepted, so a rejected call carries none.
  call.id = randomToolCallID();
  return TokenStreamEvent::toolCall(std::move(call));
}

OnyxStreamAdapter::OnyxStreamAdapter(OnyxProtocolDecoder protocolDecoder,
                                     StopStringFilter stopStringFilter,
                                     std::unordered_set<std::int64_t> additionalStopTokenIDs)
    : protocolDecoder_(std::move(protocolDecoder)),
      stopStringFilter_(std::move(stopStringFilter)),
      additionalStopTokenIDs_(std::move(additionalStopTokenIDs)) {}

// A token that yields no event counts as success. Otherwise the result is that of the delivery,
// which also updates the rejected-call count.
bool OnyxStreamAdapter::consume(std::int64_t token, const TokenStreamEventSink& sink) {
  const auto event = protocolDecoder_.route(protocolDecoder_.parser().push(token));
  return !event || deliverChannelEvent(*event, stopStringFilter_, rejectedToolCallCount_, sink);
}

bool OnyxStreamAdapter::finish(const TokenStreamEventSink& sink) {
  // Text held back comes before what the parser reports of the unfinished frame.
  for (const auto& event : protocolDecoder_.finish()) {
    if (!deliverChannelEvent(event, stopStringFilter_, rejectedToolCallCount_, sink)) return false;
  }
  // An unfinished frame can still give a last event, which takes the same route as any other.
  if (const auto last = protocolDecoder_.parser().finish()) {
    const auto event = protocolDecoder_.route(*last);
    if (event && !deliverChannelEvent(*event, stopStringFilter_, rejectedToolCallCount_, sink)) {
      return false;
    }
  }
  // The filter is flushed last, since the deliveries above can still add text to it. A delivery
  // that returned false ends the method before this point.
  return flushChannelText(stopStringFilter_, sink);
}

}  // namespace VantrelCommon
