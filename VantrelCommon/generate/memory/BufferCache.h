#pragma once

// Handing the framework's cached buffers back to the system without failing the caller.

#include "logging/Logger.h"

namespace VantrelCommon {

// Clears the framework's buffer cache. Clearing can fail (out of threads): the buffers then stay
// cached, where the next allocations take them, so nothing a load or a generation needs is lost;
// the failure is a notice on the caller's log and the caller goes on.
void clearBufferCache(const logging::Logger& log) noexcept;

}  // namespace VantrelCommon
