/*
 * Forms the service name at compile time by literal concatenation: "a.b" gives "a.b.LLM".
 */
#include "service/OrletLLMWire.h"

#ifndef ORLET_APP_IDENTIFIER
#error "ORLET_APP_IDENTIFIER must name the client application's signing identifier"
#endif

namespace service {

const std::string_view OrletLLMWire::serviceName = ORLET_APP_IDENTIFIER ".LLM";

}  // namespace service
