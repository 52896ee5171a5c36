#pragma once

// The evaluation of a prompt pass one layer at a time, so that a cancellation is honoured inside
// a pass: a long chunk of a prompt on one thread takes seconds, and waiting for its end kept a
// cancelled request running that long. The caches come in layer order and a layer's cache holds
// what that layer computed from all the layers before it, so evaluating them in turn runs the
// pass layer by layer; the graph, and so every value, is the one a single evaluation would run.

#include <stop_token>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

// Evaluates the caches' arrays in list order, the next layer scheduled while one runs so that the
// framework never waits between layers. When stop is requested during the pass, the work already
// scheduled (the layer that runs and the one after it) is waited for and
// runtime::CancellationError thrown; what was evaluated stays in the caches, the rest stays
// unevaluated in them. A stop requested before the pass throws before anything is scheduled.
void evaluateLayerByLayer(const KVCacheList& caches, const std::stop_token& stop);

}  // namespace VantrelCommon
