/*
 * Provides one shared logger, built on first use.
 */
#include "VantrelLLM/paroquant/ParoQuantLog.h"

namespace VantrelLLM {

const logging::Logger& paroQuantLog() {
  static const logging::Logger log("Vantrel", "paroquant");
  return log;
}

}  // namespace VantrelLLM
