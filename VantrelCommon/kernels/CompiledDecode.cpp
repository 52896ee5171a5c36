/*
 * Compiles array functions through MLX and keeps traces, which put placeholder arrays into live
 * modules for a while, apart from forwards reading those modules. Both sides share one
 * process-wide reader-writer lock, and thread-local counters make its guards reentrant. A
 * CompiledTrace call gathers its state with traceArrays and announces it in a TraceCall; a trace
 * it sets off takes the modules alone, checks that they still hold the gathered arrays,
 * substitutes its inputs and restores the originals before letting go. Module updates take the
 * same exclusive hold and drop the owner's graphs before changing anything. The schedule at the
 * end cuts a layer stack at its full-attention layers.
 */
#include "VantrelCommon/kernels/CompiledDecode.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "mlx-cpu/PrivateCompileDirectory.h"
#include "runtime/Fatal.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORLET_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ORLET_LEAK_SANITIZER 1
#endif
#endif
#ifdef ORLET_LEAK_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace VantrelCommon {

namespace detail {

ArrayListFunction compileArrays(ArrayListFunction f, bool shapeless) {
  mlx_cpu::usePrivateCompileDirectory();
#ifdef ORLET_LEAK_SANITIZER
  // The framework calls f only to trace it, and keeps the traced graph of an operation with
  // several outputs in a cycle of sibling references that it never breaks when one of the
  // outputs goes unused in the graph: a few kilobytes of tracer arrays per trace, held by no
  // code of ours. LeakSanitizer ignores what a trace allocates (and what that reaches).
  f = [f = std::move(f)](const std::vector<mx::array>& inputs) {
    const __lsan::ScopedDisabler tracerArraysOfTheFramework;
    return f(inputs);
  };
#endif
  return mx::compile(std::move(f), shapeless);
}

namespace {

// A count, not a flag, since traces nest. It is per thread, so CompiledTrace::invalidate() is
// ignored only on the thread that is tracing.
thread_local int substitutionDepth = 0;

// Shared by forwards, exclusive for traces and updates. A waiting writer keeps new readers out,
// so that forwards of other threads following one another cannot hold a trace off for good.
class TracedModuleLock {
 public:
  static TracedModuleLock& shared() {
    // Never destroyed: a generation's worker may still run a forward while the process exits.
    static auto* lock = new TracedModuleLock;
    return *lock;
  }

  void lockShared() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return !writing_ && waitingWriters_ == 0; });
    ++readers_;
  }
  void unlockShared() {
    bool last = false;
    {
      std::lock_guard guard(mutex_);
      last = --readers_ == 0;
    }
    // Only the last reader out can make a writer's condition true. Readers and writers wait on the
    // same condition variable, so all are woken and each checks its own condition.
    if (last) changed_.notify_all();
  }
  void lock() {
    std::unique_lock guard(mutex_);
    ++waitingWriters_;
    changed_.wait(guard, [&] { return !writing_ && readers_ == 0; });
    // The count drops and writing_ rises under one hold of the mutex, so no reader can slip in
    // between.
    --waitingWriters_;
    writing_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writing_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writing_ = false;
};

// What this thread holds: reading and writing guards alive. A reading guard made inside a
// writing one takes nothing and ends before it.
thread_local int readingGuards = 0;
thread_local int writingGuards = 0;

// Top of this thread's stack of TraceCall objects, linked through outer_.
thread_local TraceCall* currentCall = nullptr;

std::mutex hookLock;
std::function<void()>& readingGivenUpHook() {
  static auto* hook = new std::function<void()>;
  return *hook;
}

void runReadingGivenUpHook() {
  std::function<void()> hook;
  {
    std::lock_guard guard(hookLock);
    // Copied out so that the hook runs without hookLock: it may block, or set another hook,
    // without a deadlock.
    hook = readingGivenUpHook();
  }
  if (hook) hook();
}

}  // namespace

bool substitutingTraceArrays() {
  return substitutionDepth > 0;
}

TracedModuleWriting::TracedModuleWriting() {
  if (writingGuards++ > 0) return;
  // The shared hold must go before lock() is called, which waits for readers_ to reach 0 and would
  // otherwise wait for this very thread. With two forwards starting traces, readers_ falls from 2
  // to 0, one writes and the other follows.
  gaveUpReading_ = readingGuards > 0;
  if (gaveUpReading_) {
    TracedModuleLock::shared().unlockShared();
    runReadingGivenUpHook();
  }
  TracedModuleLock::shared().lock();
  acquired_ = true;
}

TracedModuleWriting::~TracedModuleWriting() {
  --writingGuards;
  if (!acquired_) return;
  TracedModuleLock::shared().unlock();
  // This may wait behind other writers, so the modules can have changed again by the time the
  // shared hold is back.
  if (gaveUpReading_) TracedModuleLock::shared().lockShared();
}

bool writingTracedModules() {
  return writingGuards > 0;
}

void setReadingGivenUpHookForTesting(std::function<void()> hook) {
  std::lock_guard guard(hookLock);
  readingGivenUpHook() = std::move(hook);
}

TraceCall::TraceCall(const std::vector<mx::array>& stateArrays, std::size_t callerInputs)
    : stateArrays(stateArrays), callerInputs(callerInputs), outer_(currentCall) {
  currentCall = this;
}

TraceCall::~TraceCall() {
  currentCall = outer_;
}

TraceCall& TraceCall::current() {
  if (!currentCall) traceFatal("compiled trace run outside a call");
  return *currentCall;
}

bool TraceCall::gathered(const std::vector<mx::array>& arrays) const {
  if (arrays.size() != stateArrays.size()) return false;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // Compares identity, not contents: a new array with equal values counts as a change.
    if (arrays[i].id() != stateArrays[i].id()) return false;
  }
  return true;
}

void traceFatal(const char* message) {
  runtime::fatal(message);
}

// The order of arrays follows slots and their keys, and assign relies on it to match them up
// again. Null modules are skipped, and modules without arrays of their own get no slot. Slots hold
// raw pointers, so the modules must outlive the layout.
TraceArrays traceArrays(const std::vector<std::shared_ptr<nn::Module>>& modules) {
  TraceArrays layout;
  for (const auto& module : modules) {
    if (!module) continue;
    for (const auto& [path, m] : module->namedModules()) {
      std::vector<std::string> keys;
      for (auto& [key, array] : m->localParameters().flattened()) {
        keys.push_back(key);
        layout.arrays.push_back(array);
      }
      if (!keys.empty()) layout.slots.emplace_back(m.get(), std::move(keys));
    }
  }
  return layout;
}

namespace {

// Sets each slot's own arrays without recursing and without the modules' update overrides.
void assign(const TraceArrays& layout, const std::vector<mx::array>& arrays, std::size_t offset) {
  // One index runs on across all slots. With offset 2 and slots of 2 and 1 keys, the first slot
  // takes arrays[2] and arrays[3], the second arrays[4].
  std::size_t i = offset;
  for (const auto& [module, keys] : layout.slots) {
    std::vector<std::pair<std::string, mx::array>> items;
    for (const auto& key : keys) items.emplace_back(key, arrays[i++]);
    module->nn::Module::update(nn::ModuleParameters::unflattened(items), nn::Verify::none, {}, {});
  }
}

}  // namespace

TraceArraySubstitution::TraceArraySubstitution(const TraceArrays& layout,
                                               const std::vector<mx::array>& arrays,
                                               std::size_t offset)
    : layout_(layout) {
  if (!writingTracedModules()) traceFatal("trace arrays substituted without holding the modules");
  ++substitutionDepth;
  assign(layout_, arrays, offset);
}

TraceArraySubstitution::~TraceArraySubstitution() {
  // Reads the layout through a reference, so it must outlive this object. The depth falls only
  // after the originals are back.
  assign(layout_, layout_.arrays, 0);
  --substitutionDepth;
}

}  // namespace detail

TracedModuleReading::TracedModuleReading() {
  // The count rises in every case, to match the destructor. Under a writing guard this thread
  // already has the modules alone, and lockShared() would wait forever for its own writing_ to
  // clear.
  if (detail::readingGuards++ > 0 || detail::writingGuards > 0) return;
  detail::TracedModuleLock::shared().lockShared();
  acquired_ = true;
}

TracedModuleReading::~TracedModuleReading() {
  --detail::readingGuards;
  if (acquired_) detail::TracedModuleLock::shared().unlockShared();
}

std::vector<int> CompiledDecodeSegment::layerIndices() const {
  std::vector<int> out;
  if (attentionPostLayer) out.push_back(*attentionPostLayer);
  out.insert(out.end(), linearLayers.begin(), linearLayers.end());
  if (attentionPreLayer) out.push_back(*attentionPreLayer);
  return out;
}

// Each full-attention layer closes one segment and opens the next, so n of them give n + 1
// segments. For {true, false, true, true, false} the result is {none, [0], 1}, {1, [2, 3], 4}, {4,
// [], none}. An empty stack gives one empty segment.
std::vector<CompiledDecodeSegment> CompiledDecodeSegment::schedule(
    const std::vector<bool>& linearLayers) {
  std::vector<CompiledDecodeSegment> segments;
  std::vector<int> current;
  std::optional<int> post;
  for (std::size_t i = 0; i < linearLayers.size(); ++i) {
    const int layer = static_cast<int>(i);
    if (linearLayers[i]) {
      current.push_back(layer);
    } else {
      segments.push_back({post, current, layer});
      current.clear();
      post = layer;
    }
  }
  segments.push_back({post, current, std::nullopt});
  return segments;
}

nn::Module& CompiledTraceOwner::update(const nn::ModuleParameters& parameters, nn::Verify verify,
                                       const nn::KeyPath& path, const nn::KeyPath& modulePath) {
  // Taken before the graphs are dropped, so that no call on another thread can compile again from
  // the old modules before the update is done.
  const detail::TracedModuleWriting writing;
  invalidateOwnTraces();
  return nn::Module::update(parameters, verify, path, modulePath);
}

nn::Module& CompiledTraceOwner::update(const nn::ModuleChildren& modules, nn::Verify verify) {
  const detail::TracedModuleWriting writing;
  invalidateOwnTraces();
  return nn::Module::update(modules, verify);
}

void CompiledTraceOwner::updateModule(const std::string& key,
                                      const nn::ModuleChildren::Item& value) {
  const detail::TracedModuleWriting writing;
  invalidateOwnTraces();
  nn::Module::updateModule(key, value);
}

void CompiledTraceOwner::registerCompiledTrace(CompiledTraceInvalidating& trace) {
  // Keeps only the address and never removes it, so the trace must live as long as this module.
  traces_.push_back(&trace);
}

void CompiledTraceOwner::invalidateOwnTraces() {
  for (auto* trace : traces_) trace->invalidate();
}

// Takes no hold on the modules. A call already running keeps its own reference to its graph and
// finishes with it; later calls compile again.
void invalidateCompiledTraces(nn::Module& module) {
  module.visit([](const std::string&, nn::Module& m) {
    if (auto* owner = dynamic_cast<CompiledTraceOwner*>(&m)) owner->invalidateOwnTraces();
  });
}

}  // namespace VantrelCommon
