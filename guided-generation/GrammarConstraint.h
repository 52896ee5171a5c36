#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/tools/validation/ExactNumbers.h"
#include "VantrelCommon/tools/values/LooseValue.h"
#include "guided-generation/GrammarTokenizer.h"
#include "guided-generation/grammar-bridge/GrammarBridge.h"
#include "runtime/Clock.h"

namespace GuidedGeneration {

// The tokens the grammar allows next: bit i % 32 of word i / 32 is set when token i is allowed;
// the bits of ids at or above the vocabulary size are always clear.
struct MaskResult {
  std::vector<std::int32_t> mask;
  bool isTerminated = false;
  bool needsApply = false;
};

struct CommitResult {
  // Accepted by fast-forward after the committed token, in order.
  std::vector<std::int32_t> tokens;
  bool isTerminated = false;
};

// Bounds on compiling a grammar that a client sent. Compilations run one at a time; a request
// cancelled while its grammar waits or compiles ends at once.
struct GrammarCompileLimits {
  std::size_t maxTextBytes = 128 * 1024;
  // Arrays and objects inside a JSON schema or structural tag.
  std::size_t maxJSONDepth = 64;
  // For the compilation itself, from its start on the compile worker.
  std::chrono::milliseconds compileBudget{20'000};
  // For the wait before it starts, while earlier compilations given up on still hold the worker.
  std::chrono::milliseconds workerWait{20'000};
  // Both are measured on it (tests move a FakeClock).
  runtime::Clock* clock = &runtime::SuspendingClock::shared();
};

// One request's grammar matcher over the engine: yields the mask of the allowed tokens, commits
// sampled tokens, fast-forwards text the grammar forces and rolls back. Every operation holds the
// constraint's own lock, so they may be called from any thread; none re-enters another.
class GrammarConstraint : public std::enable_shared_from_this<GrammarConstraint> {
  struct Passkey {};

 public:
  // Each throws GrammarError (invalidJSONSchema for a schema or structural tag the engine refuses
  // as JSON or as a schema, and for a schema with a keyword the engine would not enforce,
  // constraintCompilationFailed for any other failure, the limits' included) and
  // runtime::CancellationError when `stop` is requested while the grammar compiles.
  // `hostTokenizer`: the model's tokenizer, which re-encodes forced text.
  static std::shared_ptr<GrammarConstraint> fromJSONSchema(
      std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view jsonSchema,
      bool fastForward, std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
      const GrammarCompileLimits& limits = {}, std::stop_token stop = {});
  // `rootRule`: "root" when absent.
  static std::shared_ptr<GrammarConstraint> fromGrammar(
      std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view grammar,
      std::optional<std::string_view> rootRule, bool fastForward,
      std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
      const GrammarCompileLimits& limits = {}, std::stop_token stop = {});
  static std::shared_ptr<GrammarConstraint> fromStructuralTag(
      std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view structuralTag,
      bool fastForward, std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
      const GrammarCompileLimits& limits = {}, std::stop_token stop = {});

  GrammarConstraint(Passkey, std::shared_ptr<const GrammarTokenizer> tokenizer, bool fastForward,
                    std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer);
  ~GrammarConstraint();
  GrammarConstraint(const GrammarConstraint&) = delete;
  GrammarConstraint& operator=(const GrammarConstraint&) = delete;

  // Throw GrammarError.
  MaskResult computeMask();
  CommitResult commitToken(std::int32_t token);
  void rollback(std::int32_t count);
  std::shared_ptr<GrammarConstraint> clone();

  // Forced tokens the matcher rejected.
  std::int64_t fastForwardDisagreementCount() const;
  std::int32_t vocabSize() const { return vocabSize_; }
  std::int64_t bitmaskWords() const { return bitmaskWords_; }
  const GrammarTokenizer& tokenizer() const { return *tokenizer_; }
  // The schema of a constraint made from one, which its answers are checked against; null for a
  // grammar or a structural tag.
  const VantrelCommon::LooseValue* jsonSchema() const { return jsonSchema_.get(); }
  // The exact values of that schema's integer literals that it holds as doubles.
  const VantrelCommon::ExactTreeNumbers* jsonSchemaNumbers() const {
    return jsonSchemaNumbers_.get();
  }

 private:
  enum class Source { jsonSchema, grammar, structuralTag };

  static std::shared_ptr<GrammarConstraint> compile(
      Source source, std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view text,
      std::optional<std::string_view> rootRule, bool fastForward,
      std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
      const GrammarCompileLimits& limits, std::stop_token stop);
  std::vector<std::int32_t> jumpForward();
  bool isTerminatedLocked() const;

  std::shared_ptr<const GrammarTokenizer> tokenizer_;
  xg_compiled_grammar* compiled_ = nullptr;
  xg_matcher* matcher_ = nullptr;
  std::int32_t vocabSize_ = 0;
  std::int64_t bitmaskWords_ = 0;
  bool ownsCompiledResources_ = false;
  std::shared_ptr<GrammarConstraint> forkParent_;
  bool fastForward_ = false;
  std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer_;
  std::shared_ptr<const VantrelCommon::LooseValue> jsonSchema_;
  std::shared_ptr<const VantrelCommon::ExactTreeNumbers> jsonSchemaNumbers_;
  mutable std::mutex lock_;
  std::int64_t fastForwardDisagreementCount_ = 0;
};

}  // namespace GuidedGeneration
