// Runtime: the stand-in for the platform's tasks, actors and async streams.
// Cancellation is cooperative: work receives a std::stop_token, checks it at its
// own safe points and gives up by throwing CancellationError.
#pragma once

#include <exception>
#include <stop_token>

namespace runtime {

// The error of work that stopped because it was cancelled.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancellationError"; }
};

// Throws CancellationError if a stop has been requested on the token.
inline void checkCancellation(const std::stop_token& token) {
  if (token.stop_requested()) throw CancellationError();
}

// True if the exception is a CancellationError.
bool isCancellation(const std::exception_ptr& error) noexcept;

}  // namespace runtime
