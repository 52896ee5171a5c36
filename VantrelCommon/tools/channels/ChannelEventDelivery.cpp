/*
 * Hands channel events to the sink, with response text going through a stop-string filter that may
 * hold some of it back. False tells the caller to end delivery: the sink refused an event or a
 * stop string was met.
 */
#include "VantrelCommon/tools/channels/ChannelEventDelivery.h"

namespace VantrelCommon {

bool deliverChannelEvent(const TokenStreamEvent& event, StopStringFilter& stopStringFilter,
                         std::int64_t& rejectedToolCallCount, const TokenStreamEventSink& sink) {
  using Kind = TokenStreamEvent::Kind;
  switch (event.kind()) {
    case Kind::response: {
      const auto result = stopStringFilter.process(event.text());
      if (result.text && !sink(TokenStreamEvent::response(*result.text))) return false;
      if (result.stop) {
        sink(TokenStreamEvent::stop());
        return false;
      }
      return true;
    }
    case Kind::rejectedToolCall:
      ++rejectedToolCallCount;
      [[fallthrough]];
    case Kind::toolCall:
      // Held text goes out first, so that it reaches the sink before the call that followed it.
      if (!flushChannelText(stopStringFilter, sink)) return false;
      return sink(event);
    case Kind::reasoning:
    case Kind::protocolError:
    case Kind::stop:
      // These events leave held text in the filter.
      return sink(event);
  }
  return true;
}

bool flushChannelText(StopStringFilter& stopStringFilter, const TokenStreamEventSink& sink) {
  if (auto held = stopStringFilter.flush()) return sink(TokenStreamEvent::response(*held));
  return true;
}

}  // namespace VantrelCommon
