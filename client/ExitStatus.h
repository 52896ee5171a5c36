// The command-line client: sends one request to the service and shows its progress and
// answer. Not for: anything the service decides (see service/).
#pragma once

#include "service/OrletLLMFailure.h"

namespace client {

// Exit statuses of orlet-llm (documented in the README).
inline constexpr int kExitSuccess = 0;
// 10 to 22: the failure cases in their declaration order (modelNotFound 10 ... engine 22).
inline constexpr int kExitFirstFailure = 10;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitNoInput = 66;
// The service could not be reached or started, refused the connection, or went away
// before it answered.
inline constexpr int kExitUnavailable = 69;
// The reply could not be read (or held neither a response nor a failure).
inline constexpr int kExitProtocol = 76;
// A second interrupt: the client gave up waiting for the reply.
inline constexpr int kExitInterrupted = 130;

int exitStatus(const service::OrletLLMFailure& failure);

}  // namespace client
