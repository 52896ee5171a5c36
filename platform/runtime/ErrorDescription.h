#pragma once

#include <exception>
#include <string>

namespace runtime {

// The text of a caught error: what() of a std::exception, else "unknown error".
std::string errorDescription(const std::exception_ptr& error);

}  // namespace runtime
