#pragma once

// A thread the system would not start (the process or its user at the thread limit) fails a
// request with an engine failure that says so: the system's own text for it, "Resource
// temporarily unavailable", says nothing of threads.

#include <exception>
#include <optional>

#include "service/OrletLLMFailure.h"

namespace engine {

// The failure of an error that is the system refusing a thread (a std::system_error of
// resource_unavailable_try_again, as std::thread throws it); none for any other error.
std::optional<service::OrletLLMFailure> outOfThreadsFailure(const std::exception_ptr& error);

}  // namespace engine
