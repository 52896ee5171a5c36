/*
 * Passes the flag's address, not its value, straight to xgrammar's own setter.
 */
#include "guided-generation/grammar-bridge/CompileStop.h"

#include <xgrammar/cancellation.h>

namespace GuidedGeneration {

void setCompileStopFlag(const std::atomic<bool>* flag) {
  xgrammar::SetCompilationStopFlag(flag);
}

}  // namespace GuidedGeneration
