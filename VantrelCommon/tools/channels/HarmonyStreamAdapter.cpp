/*
 * Chains parser, router and stop-string filter for one generation: consume pushes a token through
 * the parser, and deliver routes each resulting step and sends its events on in order. A false
 * result means that delivery has ended, and the remaining events are dropped.
 */
#include "VantrelCommon/tools/channels/HarmonyStreamAdapter.h"

#include "VantrelCommon/tools/channels/ChannelEventDelivery.h"

namespace VantrelCommon {

HarmonyStreamAdapter::HarmonyStreamAdapter(HarmonyFrameParser parser, HarmonyOutputRouter router,
                                           StopStringFilter stopStringFilter)
    : parser_(std::move(parser)),
      router_(std::move(router)),
      stopStringFilter_(std::move(stopStringFilter)),
      additionalStopTokenIDs_(parser_.semanticStopTokenIDs()) {}

bool HarmonyStreamAdapter::consume(std::int64_t token, const TokenStreamEventSink& sink) {
  return deliver(parser_.push(token), sink);
}

bool HarmonyStreamAdapter::finish(const TokenStreamEventSink& sink) {
  // Text held back comes before what the parser reports of the unfinished frame.
  for (const auto& event : router_.finish()) {
    if (!deliverChannelEvent(event, stopStringFilter_, rejectedToolCallCount_, sink)) return false;
  }
  if (!deliver(parser_.finish(), sink)) return false;
  // The filter is flushed last because the steps above can still add response text to it.
  return flushChannelText(stopStringFilter_, sink);
}

bool HarmonyStreamAdapter::deliver(const std::vector<HarmonyParseStep>& steps,
                                   const TokenStreamEventSink& sink) {
  for (const auto& step : steps) {
    for (const auto& event : router_.route(step)) {
      if (!deliverChannelEvent(event, stopStringFilter_, rejectedToolCallCount_, sink)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace VantrelCommon
