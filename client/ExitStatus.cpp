/*
 * Adds the failure case's zero-based index to 10: index 2 gives 12.
 */
#include "client/ExitStatus.h"

namespace client {

int exitStatus(const service::OrletLLMFailure& failure) {
  return kExitFirstFailure + static_cast<int>(failure.value().index());
}

}  // namespace client
