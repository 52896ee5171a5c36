/*
 * Rethrows the held exception to sort it by type, so the pointer must not be null.
 */
#include "runtime/ErrorDescription.h"

namespace runtime {

std::string errorDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace runtime
