#pragma once

#include <stdexcept>
#include <string>

namespace transport {

// A failure of the local transport: no usable runtime directory, no listening socket, a
// service that could not be reached or started.
class TransportError : public std::runtime_error {
 public:
  explicit TransportError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace transport
