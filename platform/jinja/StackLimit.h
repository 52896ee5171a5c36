#pragma once

// Guards recursion by the stack actually left to the calling thread, so that
// a template cannot overflow a small worker stack before the depth limits
// count it out.

#include <cstddef>

namespace jinja::detail {

class StackLimit {
 public:
  // Records the current thread's stack bounds; keep the object on that thread.
  StackLimit();
  // True when less than the safety margin of stack is left below the caller.
  // The frame address, not a local's: AddressSanitizer may keep locals on a stack of its own.
  bool exhausted() const {
    return lowest_ != nullptr && static_cast<const char*>(__builtin_frame_address(0)) < lowest_;
  }

 private:
  const char* lowest_ = nullptr;
};

}  // namespace jinja::detail
