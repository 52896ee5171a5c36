#pragma once

// Stopping the grammar engine's compilations from another thread: the engine checks a flag in
// its long loops, so that a compilation past its budget ends instead of holding its thread.

#include <atomic>

namespace GuidedGeneration {

// The flag that stops the compilations started on the calling thread from now on: once it holds
// true, such a compilation ends within moments with a failing status and no grammar. Null: none.
// The flag must outlive every compilation started while it is set.
void setCompileStopFlag(const std::atomic<bool>* flag);

}  // namespace GuidedGeneration
