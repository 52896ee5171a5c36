#include "runtime/FreeMemory.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace runtime {

void releaseFreeMemory() {
#if defined(__GLIBC__)
  // Also returns free pages inside every arena, not only at the top of the main heap.
  ::malloc_trim(0);
#endif
}

}  // namespace runtime
