#pragma once

#include "logging/Logger.h"

namespace VantrelLLM {

// The log of the rotation-quantized loader and its prepared checkpoint (category "paroquant").
const logging::Logger& paroQuantLog();

}  // namespace VantrelLLM
