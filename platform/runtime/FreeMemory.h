#pragma once

// The C library keeps the heap blocks a process frees for its later requests. After a burst of
// short-lived buffers allocated between long-lived ones (per-expert weights stacked into one
// tensor at load time), those freed pages would stay resident beside the long-lived data.

namespace runtime {

// Hands the pages of freed heap blocks back to the system. Safe from any thread.
void releaseFreeMemory();

}  // namespace runtime
