/*
 * Classifies a captured exception by rethrowing it and seeing which handler catches it; null gives
 * false.
 */
#include "runtime/Cancellation.h"

namespace runtime {

bool isCancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace runtime
