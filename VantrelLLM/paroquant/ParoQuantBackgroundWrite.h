#pragma once

// The prepared-checkpoint write that a converting load leaves behind: a detached thread at low
// priority that the load does not wait for. Its arrays are evaluated before the hand-over, so the
// thread only copies bytes to disk and never runs array computations beside the caller's
// generation.

#include <filesystem>

#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelLLM/paroquant/ParoQuantPreparedCheckpoint.h"

namespace VantrelLLM {

// Evaluates the arrays on the calling thread, then starts the write and returns at once.
void startPreparedCheckpointWrite(VantrelCommon::Weights arrays,
                                  ParoQuantPreparedCheckpoint::Manifest manifest,
                                  std::filesystem::path directory);

// Blocks until every write started so far has finished (for tests, and before a process ends
// that wants its prepared checkpoint on disk).
void awaitPreparedCheckpointWrites();

}  // namespace VantrelLLM
