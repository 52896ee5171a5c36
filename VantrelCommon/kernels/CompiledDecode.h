#pragma once

// Compiled graphs for decode steps: thin compile overloads, traces bound to one owner module
// whose arrays enter every call as explicit inputs (so a changed parameter is always seen), and
// a segment schedule that cuts a hybrid stack of linear-attention and full-attention layers so
// that everything between two attention operations runs as one compiled graph.

#include <mlx/array.h>
#include <mlx/compile.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nn/Module.h"

namespace VantrelCommon {

namespace mx = mlx::core;

using ArrayListFunction = std::function<std::vector<mx::array>(const std::vector<mx::array>&)>;

namespace detail {

template <typename T>
struct ArrayResult {
  static constexpr std::size_t count = 0;
};
template <>
struct ArrayResult<mx::array> {
  static constexpr std::size_t count = 1;
  static std::vector<mx::array> pack(mx::array a) { return {std::move(a)}; }
  static mx::array unpack(std::vector<mx::array> v) { return std::move(v[0]); }
};
template <typename... Ts>
struct ArrayResult<std::tuple<Ts...>> {
  static constexpr std::size_t count = sizeof...(Ts);
  static_assert((std::is_same_v<Ts, mx::array> && ...), "results must be arrays");
  static std::vector<mx::array> pack(std::tuple<Ts...> t) {
    return std::apply([](auto&&... a) { return std::vector<mx::array>{std::move(a)...}; },
                      std::move(t));
  }
  static std::tuple<Ts...> unpack(std::vector<mx::array> v) {
    return unpackImpl(std::move(v), std::index_sequence_for<Ts...>{});
  }
  template <std::size_t... I>
  static std::tuple<Ts...> unpackImpl(std::vector<mx::array> v, std::index_sequence<I...>) {
    return {std::move(v[I])...};
  }
};

// Arity and result of a callable of arrays (a lambda's call operator or a function pointer).
template <typename R, typename... A>
struct ArrayFunctionSignature {
  using Result = R;
  static constexpr std::size_t arity = sizeof...(A);
  static constexpr bool valid = arity >= 1 && arity <= 8 &&
                                (std::is_same_v<std::decay_t<A>, mx::array> && ...) &&
                                ArrayResult<R>::count >= 1 && ArrayResult<R>::count <= 4;
};
template <typename F, typename = void>
struct ArrayFunctionShape {
  static constexpr bool valid = false;
};
template <typename R, typename... A>
struct ArrayFunctionShape<R (*)(A...)> : ArrayFunctionSignature<R, A...> {};
template <typename M>
struct MemberShape {
  static constexpr bool valid = false;
};
template <typename C, typename R, typename... A>
struct MemberShape<R (C::*)(A...) const> : ArrayFunctionSignature<R, A...> {};
template <typename C, typename R, typename... A>
struct MemberShape<R (C::*)(A...)> : ArrayFunctionSignature<R, A...> {};
template <typename F>
struct ArrayFunctionShape<F, std::void_t<decltype(&F::operator())>>
    : MemberShape<decltype(&F::operator())> {};

// mlx::core::compile with the generated code kept in the process's private directory.
ArrayListFunction compileArrays(ArrayListFunction f, bool shapeless);

template <typename R, std::size_t N, typename F, std::size_t... I>
std::function<R(std::conditional_t<true, const mx::array&, decltype(I)>...)> compileFixed(
    bool shapeless, F f, std::index_sequence<I...>) {
  ArrayListFunction packed = [f = std::move(f)](const std::vector<mx::array>& in) {
    return ArrayResult<R>::pack(f(in[I]...));
  };
  auto compiled = compileArrays(std::move(packed), shapeless);
  return [compiled](std::conditional_t<true, const mx::array&, decltype(I)>... args) {
    return ArrayResult<R>::unpack(compiled({args...}));
  };
}

// True on a thread while a trace puts its input arrays into its modules.
bool substitutingTraceArrays();

// Holds the traced modules alone (no forward through them runs on another thread) for its
// lifetime: around a trace's substitution, and around any update that swaps arrays or modules
// into them. A thread that holds them shared (TracedModuleReading) gives that up while it waits,
// so that two forwards beginning traces at once do not wait for each other, and takes it back
// afterwards. Reentrant.
class TracedModuleWriting {
 public:
  TracedModuleWriting();
  ~TracedModuleWriting();
  TracedModuleWriting(const TracedModuleWriting&) = delete;
  TracedModuleWriting& operator=(const TracedModuleWriting&) = delete;

 private:
  bool acquired_ = false;
  bool gaveUpReading_ = false;
};

// True on a thread inside a TracedModuleWriting.
bool writingTracedModules();

// For tests: runs on a thread that has given up its shared hold to take the modules alone,
// before it takes them (where another thread's update may come first). Empty: none.
void setReadingGivenUpHookForTesting(std::function<void()> hook);

// A call of a compiled function on this thread, for the trace it may set off: the state arrays
// it gathered from the modules, after callerInputs inputs of its own. Calls made inside a trace's
// body stack on it.
class TraceCall {
 public:
  TraceCall(const std::vector<mx::array>& stateArrays, std::size_t callerInputs);
  ~TraceCall();
  TraceCall(const TraceCall&) = delete;
  TraceCall& operator=(const TraceCall&) = delete;

  // The innermost call on this thread; fatal without one.
  static TraceCall& current();
  // Whether the modules hold exactly the gathered arrays, in order.
  bool gathered(const std::vector<mx::array>& arrays) const;

  const std::vector<mx::array>& stateArrays;
  const std::size_t callerInputs;

 private:
  TraceCall* outer_;
};

// Thrown out of a trace that, once it holds the modules alone, finds in them other arrays than
// its call gathered (another thread changed them while this one waited for the hold): the call
// drops the graph and runs again on the arrays the modules hold now.
struct TraceInputsChanged {};

// The arrays a trace reads from its state modules: for each module in order, it and its
// descendants depth first, each with its own arrays.
struct TraceArrays {
  std::vector<std::pair<nn::Module*, std::vector<std::string>>> slots;
  std::vector<mx::array> arrays;
};
TraceArrays traceArrays(const std::vector<std::shared_ptr<nn::Module>>& modules);

// Puts arrays[offset...] into the slots for its lifetime, then restores what they held. Only
// inside a TracedModuleWriting, with the layout read there.
class TraceArraySubstitution {
 public:
  TraceArraySubstitution(const TraceArrays& layout, const std::vector<mx::array>& arrays,
                         std::size_t offset);
  ~TraceArraySubstitution();
  TraceArraySubstitution(const TraceArraySubstitution&) = delete;
  TraceArraySubstitution& operator=(const TraceArraySubstitution&) = delete;

 private:
  const TraceArrays& layout_;
};

[[noreturn]] void traceFatal(const char* message);

}  // namespace detail

// Held by every forward through modules that a compiled trace reads (a CompiledTraceOwner's and
// those below it), for the forward's whole run: a trace puts its placeholders into those modules
// while it runs, and does so only when no such forward runs on another thread. One access for
// the process, since traces nest (an expert block's trace inside a layer's) and are rare (the
// first call of a graph on a thread, or with new shapes). Reentrant; a forward nested in another
// costs a thread-local check.
class TracedModuleReading {
 public:
  TracedModuleReading();
  ~TracedModuleReading();
  TracedModuleReading(const TracedModuleReading&) = delete;
  TracedModuleReading& operator=(const TracedModuleReading&) = delete;

 private:
  bool acquired_ = false;
};

// Compiles f, a function of 1 to 8 arrays returning one array or a tuple of 2 to 4 arrays, into
// a function of the same signature. shapeless: one graph serves every input shape; otherwise one
// graph per combination of input shapes.
template <typename F>
requires detail::ArrayFunctionShape<F>::valid auto compile(bool shapeless, F f) {
  using Shape = detail::ArrayFunctionShape<F>;
  return detail::compileFixed<typename Shape::Result, Shape::arity>(
      shapeless, std::move(f), std::make_index_sequence<Shape::arity>{});
}

// The list form: a function of a list of arrays to a list of arrays.
inline ArrayListFunction compile(bool shapeless, ArrayListFunction f) {
  return detail::compileArrays(std::move(f), shapeless);
}

// Something that holds compiled graphs and can drop them.
class CompiledTraceInvalidating {
 public:
  virtual ~CompiledTraceInvalidating() = default;
  virtual void invalidate() = 0;
};

// A function compiled on first use for one owner. The arrays of the modules `state` names are
// passed as inputs on every call, after the caller's inputs. Calls and invalidate() may come from
// any thread. The function is made once under the trace's lock; every call reads the modules
// under TracedModuleReading, and the tracing that a call may set off (the framework traces again
// on each new thread and for new input shapes) holds them alone.
template <typename Owner>
class CompiledTrace : public CompiledTraceInvalidating {
 public:
  using State = std::function<std::vector<std::shared_ptr<nn::Module>>(Owner&)>;
  using Body = std::function<std::vector<mx::array>(Owner&, const std::vector<mx::array>&)>;

  CompiledTrace(State state, Body body) : state_(std::move(state)), body_(std::move(body)) {}

  bool isCompiled() const {
    std::lock_guard guard(lock_);
    return function_ != nullptr;
  }

  std::vector<mx::array> operator()(Owner& owner, const std::vector<mx::array>& inputs) {
    const TracedModuleReading reading;
    // Runs again only after another thread changed the modules while this one waited to trace.
    for (;;) {
      std::shared_ptr<ArrayListFunction> function;
      {
        std::lock_guard guard(lock_);
        if (function_) {
          if (tracedOwner_ != &owner) {
            detail::traceFatal("compiled trace called with another owner");
          }
        } else {
          function_ =
              std::make_shared<ArrayListFunction>(detail::compileArrays(traced(&owner), false));
          tracedOwner_ = &owner;
        }
        function = function_;
      }
      auto all = inputs;
      auto layout = detail::traceArrays(state_(owner));
      all.insert(all.end(), layout.arrays.begin(), layout.arrays.end());
      const detail::TraceCall call(layout.arrays, inputs.size());
      try {
        return (*function)(all);
      } catch (const detail::TraceInputsChanged&) {
        // The graph was left half made: it is dropped, never called again.
        std::lock_guard guard(lock_);
        if (function_ == function) {
          function_.reset();
          tracedOwner_ = nullptr;
        }
      }
    }
  }

  mx::array operator()(Owner& owner, const mx::array& input) {
    return (*this)(owner, std::vector<mx::array>{input})[0];
  }

  // Drops the graph; the next call compiles again. Ignored while this thread is tracing.
  void invalidate() override {
    if (detail::substitutingTraceArrays()) return;
    std::lock_guard guard(lock_);
    function_.reset();
    tracedOwner_ = nullptr;
  }

 private:
  // The function compiled: the caller's inputs first, then the state arrays, which are put into
  // the modules while the body is traced. The layout is read again once the modules are held
  // alone; when it is not the one the call gathered, the trace ends with TraceInputsChanged.
  // The owner is referred to, not kept alive.
  ArrayListFunction traced(Owner* owner) {
    return [this, owner](const std::vector<mx::array>& all) {
      const detail::TracedModuleWriting writing;
      const auto& call = detail::TraceCall::current();
      const std::size_t n = call.callerInputs;
      if (all.size() != n + call.stateArrays.size()) {
        detail::traceFatal("compiled trace lost its inputs");
      }
      auto layout = detail::traceArrays(state_(*owner));
      if (!call.gathered(layout.arrays)) throw detail::TraceInputsChanged{};
      std::vector<mx::array> inputs(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
      detail::TraceArraySubstitution substitution(layout, all, n);
      return body_(*owner, inputs);
    };
  }

  State state_;
  Body body_;
  mutable std::mutex lock_;
  std::shared_ptr<ArrayListFunction> function_;  // guarded by lock_
  const Owner* tracedOwner_ = nullptr;           // guarded by lock_
};

// One compiled stretch of a hybrid layer stack: the second half of a full-attention layer (after
// its attention operation), a run of linear-attention layers, and the first half of the next
// full-attention layer (up to its attention operation).
struct CompiledDecodeSegment {
  std::optional<int> attentionPostLayer;
  std::vector<int> linearLayers;
  std::optional<int> attentionPreLayer;

  bool operator==(const CompiledDecodeSegment&) const = default;

  std::vector<int> layerIndices() const;
  // Position of the first per-layer state input (after 1 leading input, or 3 with a post layer).
  int stateInputOffset() const { return attentionPostLayer ? 3 : 1; }
  // Position of the closing attention half's first output (after 1 leading output and one pair
  // of state arrays per linear layer).
  int attentionOutputOffset() const { return 2 * static_cast<int>(linearLayers.size()) + 1; }

  // linearLayers[i]: whether layer i of the stack is a linear-attention layer.
  static std::vector<CompiledDecodeSegment> schedule(const std::vector<bool>& linearLayers);
};

// One compiled trace per segment, compiled independently on first use.
template <typename Owner>
class CompiledDecodeSegmentCache : public CompiledTraceInvalidating {
 public:
  using State = std::function<std::vector<std::shared_ptr<nn::Module>>(Owner&, int segment)>;
  using Body =
      std::function<std::vector<mx::array>(Owner&, const std::vector<mx::array>&, int segment)>;

  CompiledDecodeSegmentCache(int count, State state, Body body) {
    if (count < 1) detail::traceFatal("a segment cache needs at least one segment");
    for (int i = 0; i < count; ++i) {
      traces.push_back(std::make_unique<CompiledTrace<Owner>>(
          [state, i](Owner& owner) { return state(owner, i); },
          [body, i](Owner& owner, const std::vector<mx::array>& inputs) {
            return body(owner, inputs, i);
          }));
    }
  }

  int compiledCount() const {
    int n = 0;
    for (const auto& t : traces) n += t->isCompiled() ? 1 : 0;
    return n;
  }

  std::vector<mx::array> operator()(Owner& owner, int segment,
                                    const std::vector<mx::array>& inputs) {
    if (segment < 0 || static_cast<std::size_t>(segment) >= traces.size()) {
      detail::traceFatal("segment index outside the segment cache");
    }
    return (*traces[static_cast<std::size_t>(segment)])(owner, inputs);
  }

  void invalidate() override {
    for (auto& t : traces) t->invalidate();
  }

  std::vector<std::unique_ptr<CompiledTrace<Owner>>> traces;
};

// A module that stores compiled traces or segment caches. Its update of parameters and any
// replacement of modules below it invalidate them; invalidateCompiledTraces reaches them
// anywhere in a module tree.
class CompiledTraceOwner : public nn::Module {
 public:
  using nn::Module::update;
  nn::Module& update(const nn::ModuleParameters& parameters, nn::Verify verify,
                     const nn::KeyPath& path, const nn::KeyPath& modulePath) override;
  nn::Module& update(const nn::ModuleChildren& modules,
                     nn::Verify verify = nn::Verify::none) override;
  void updateModule(const std::string& key, const nn::ModuleChildren::Item& value) override;

 protected:
  // Registers a trace or segment cache that is a member of this module.
  void registerCompiledTrace(CompiledTraceInvalidating& trace);

 private:
  friend void invalidateCompiledTraces(nn::Module& module);
  void invalidateOwnTraces();
  std::vector<CompiledTraceInvalidating*> traces_;
};

// Resets every trace and segment cache stored in the module and its descendants.
void invalidateCompiledTraces(nn::Module& module);

}  // namespace VantrelCommon
