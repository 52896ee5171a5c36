#pragma once

// The thread on which grammars compile, one at a time. It has a deep stack, since the engine's
// schema and pattern readers recurse once per nesting level of their input. A compilation that ran
// out of time (or was cancelled) is stopped: the engine checks a flag in its long loops. Until it
// has ended it goes on in the background on its thread, and a new thread takes the later ones, so
// that they do not wait for it. Only a few such compilations run beside the worker at once; past
// that, later ones wait for them again. Every function here may be called from any thread.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "guided-generation/grammar-bridge/GrammarBridge.h"
#include "runtime/Clock.h"

namespace GuidedGeneration {

// Compilations given up on that may go on at once, each on a thread of its own, before later ones
// wait for them again.
constexpr int kMaxAbandonedCompilations = 2;

// What one compile call on the worker produced: the bridge's status, the last error text it left
// on the worker's thread, and the compiled grammar on success.
struct CompileOutcome {
  std::int32_t status = XG_ERROR;
  std::string errorText;
  xg_compiled_grammar* compiled = nullptr;
};

enum class CompileEnding {
  finished,    // the outcome is the caller's
  workerBusy,  // earlier compilations held the worker for the whole wait; it never started
  budgetSpentCompiling,  // it ran for its whole budget
  cancelled,
};

// How long one compilation may take. The budget counts from its own start on the worker, so
// that the time it waited for earlier ones is no part of it; that wait has a bound of its own.
struct CompileTimes {
  runtime::Clock::Duration budget;
  runtime::Clock::Duration maxWait;
  // Both are measured on it (tests move a FakeClock).
  runtime::Clock* clock = &runtime::SuspendingClock::shared();
};

struct CompileResult {
  CompileEnding ending = CompileEnding::finished;
  CompileOutcome outcome;
};

// Runs `compile` on the worker and waits for it: until `times.maxWait` has passed without it
// starting, until it has run for `times.budget`, or until a stop request. A compilation given up
// on has the engine's stop flag of its thread raised (see grammar-bridge/CompileStop.h), and is
// left to end: the worker then hands its outcome to `discard`, which releases everything the
// compilation used (a compilation given up on before it started is handed an empty outcome).
// Throws std::system_error, after `discard`, when no thread can be started for the worker.
CompileResult runOnCompileWorker(std::function<CompileOutcome()> compile,
                                 std::function<void(CompileOutcome&)> discard,
                                 const CompileTimes& times, std::stop_token stop);

// For the exit, whose handlers destroy what a compilation uses: returns true once no compilation
// runs or waits on the worker (each one given up on has its stop flag raised and ends within
// moments, unless it is in a phase that does not check it), false when some still does at
// `deadline`.
bool waitForCompilationsToEnd(std::chrono::steady_clock::time_point deadline);

// For tests, which hold compilations to show what happens to the ones after them. `hook` runs on
// the worker's thread as each compilation starts, before it compiles (none when null).
void setCompileStartHookForTesting(std::function<void()> hook);
// Returns once every compilation given up on that went on on a thread of its own has ended.
void waitForAbandonedCompilationsForTesting();

}  // namespace GuidedGeneration
