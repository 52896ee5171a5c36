/*
 * Rethrows a captured exception to sort it by type and error code, giving a failure or no value.
 */
#include "engine/OutOfThreads.h"

#include <string>
#include <system_error>

namespace engine {

std::optional<service::OrletLLMFailure> outOfThreadsFailure(const std::exception_ptr& error) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const std::system_error& refused) {
    if (refused.code() == std::errc::resource_unavailable_try_again) {
      return service::OrletLLMFailure::engine(
          std::string("out of threads: the system would not start a thread this request needs (") +
          refused.what() + ")");
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace engine
