#pragma once

#include "transport/Interfaces.h"

namespace service {

// The interfaces of the two protocols client and service share.
struct OrletLLMInterfaces {
  static transport::Interface service() { return transport::kServiceInterface; }
  static transport::Interface progress() { return transport::kProgressInterface; }
};

}  // namespace service
