#pragma once

// How the channel adapters (Harmony, Onyx) hand their events to the generation: response text
// passes the stop-string filter, and text the filter still holds goes out before a tool call or
// a rejection, so that the order of the output is kept.

#include <cstdint>

#include "VantrelCommon/generate/stream/StopStringFilter.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"

namespace VantrelCommon {

// False when the sink refused an event or a stop string ended the generation (then a stop
// event was sent). Each rejection adds one to rejectedToolCallCount.
bool deliverChannelEvent(const TokenStreamEvent& event, StopStringFilter& stopStringFilter,
                         std::int64_t& rejectedToolCallCount, const TokenStreamEventSink& sink);
// At the end of generation: the filter's held-back text as response; false when refused.
bool flushChannelText(StopStringFilter& stopStringFilter, const TokenStreamEventSink& sink);

}  // namespace VantrelCommon
