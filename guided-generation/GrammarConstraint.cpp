/*
 * Turns a JSON schema, an EBNF grammar or a structural tag into a matcher that tells which tokens
 * may come next, and keeps it in step with the tokens generated. The three factories lead into
 * compile, which refuses unfit texts on the calling thread, has the engine compile on the worker
 * thread, and then creates the matcher. From there a caller alternates computeMask and
 * commitToken, with rollback and clone as needed; these work on the one matcher under lock_. With
 * fast-forward on, a commit may also accept tokens the grammar forces and hand them back, so the
 * matcher can be several tokens further on after one call.
 */
#include "guided-generation/GrammarConstraint.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "guided-generation/ConstantNumbers.h"
#include "guided-generation/GrammarCompileWorker.h"
#include "guided-generation/GrammarError.h"
#include "guided-generation/SchemaKeywordSupport.h"
#include "guided-generation/SchemaReferenceLoop.h"
#include "json/Parse.h"
#include "runtime/Cancellation.h"
#include "unicode/Unicode.h"

namespace GuidedGeneration {
namespace {

using Kind = GrammarError::Kind;

std::string describeBytes(std::size_t bytes) {
  return std::to_string(bytes) + " bytes";
}

// Forced text beyond this many bytes waits for the next commit: finding how many tokens to force
// decodes every prefix of the re-encoded text, so its cost grows with the square of the length,
// and a schema may force megabytes. The engine's walk stops one byte later, so that a character
// cut at the bound is seen as cut.
constexpr std::size_t kMaxForcedTextBytes = 512;

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view boundedPrefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The text is longer than the limit here, so text[end] is a valid index: the first byte left
  // out. While that byte is a UTF-8 continuation byte the cut lies inside a character and moves
  // back. With "a" followed by a two-byte character and a limit of 2, text[2] is a continuation
  // byte and text[1] a lead byte, so one byte is returned.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Texts whose compilation ran for its whole budget (counted from its start, not from the wait
// before it) without ending, with the budget each had. Asked for again over the same
// vocabulary with no more time, such a text is refused at once instead of holding the engine once
// more; a compilation's time grows with the vocabulary, so another one tries again. Holds the last
// few, by a digest of the text and the identity of the grammar tokenizer (which no later one
// shares, even at the same address).
class TimedOutTexts {
 public:
  static TimedOutTexts& shared() {
    // One list for the whole process, so that a text which timed out for one caller is refused for
    // the others too.
    static TimedOutTexts texts;
    return texts;
  }

  // Holds digests instead of the text, so that 64 remembered texts of any length cost little
  // memory. The source is part of the key because the same text can be compiled in more than one
  // way.
  struct Key {
    int source;
    std::size_t size;
    std::uint64_t hash;
    std::uint64_t fnv;
    // A weak reference does not keep the tokenizer alive, but it does keep its control block, so a
    // later tokenizer cannot be mistaken for this one. That is why equality uses owner_before,
    // which still works once the tokenizer is gone, and not the pointers.
    std::weak_ptr<const GrammarTokenizer> tokenizer;
    bool operator==(const Key& other) const {
      return source == other.source && size == other.size && hash == other.hash &&
             fnv == other.fnv && !tokenizer.owner_before(other.tokenizer) &&
             !other.tokenizer.owner_before(tokenizer);
    }
  };
  static Key keyOf(int source, std::string_view text,
                   const std::shared_ptr<const GrammarTokenizer>& tokenizer) {
    // FNV-1a, next to std::hash: two different texts are confused only if their length and both
    // hashes agree. The cast to unsigned char keeps a byte above 0x7F from being sign-extended
    // where char is signed.
    std::uint64_t fnv = 14695981039346656037ull;
    for (const char c : text) fnv = (fnv ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return {source, text.size(), std::hash<std::string_view>{}(text), fnv, tokenizer};
  }

  bool refuses(const Key& key, std::chrono::milliseconds budget) {
    std::lock_guard lock(mutex_);
    // A text that ran out of 2000 ms is refused for a budget of 1500 or 2000 ms, and gets another
    // try with 3000.
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry.first == key && budget <= entry.second;
    });
  }
  void add(const Key& key, std::chrono::milliseconds budget) {
    std::lock_guard lock(mutex_);
    // Each key is held once. The new entry goes to the back with its own budget, so the front is
    // the one added longest ago, and that one goes when a 65th arrives.
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
    entries_.emplace_back(key, budget);
    if (entries_.size() > kCapacity) entries_.pop_front();
  }

 private:
  static constexpr std::size_t kCapacity = 64;
  std::mutex mutex_;
  std::deque<std::pair<Key, std::chrono::milliseconds>> entries_;
};

}  // namespace

// Leaves the grammar and the matcher to be filled in by compile or clone. The initializers read
// tokenizer_ and vocabSize_, not the moved-from parameter, so the class must declare tokenizer_,
// vocabSize_ and bitmaskWords_ in this order. A negative size from the engine becomes 0, since
// computeMask casts it to an unsigned length.
GrammarConstraint::GrammarConstraint(Passkey, std::shared_ptr<const GrammarTokenizer> tokenizer,
                                     bool fastForward,
                                     std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer)
    : tokenizer_(std::move(tokenizer)),
      vocabSize_(tokenizer_->vocabSize()),
      bitmaskWords_(std::max<std::int32_t>(xg_bitmask_size(vocabSize_), 0)),
      fastForward_(fastForward),
      hostTokenizer_(std::move(hostTokenizer)) {}

// The matcher goes before the grammar it was made from. A clone does not own its grammar and frees
// only its matcher; its forkParent_ is released after this body, so the grammar is still there
// while the matcher is freed.
GrammarConstraint::~GrammarConstraint() {
  xg_matcher_free(matcher_);
  if (ownsCompiledResources_) xg_compiled_grammar_free(compiled_);
}

std::shared_ptr<GrammarConstraint> GrammarConstraint::fromJSONSchema(
    std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view jsonSchema,
    bool fastForward, std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
    const GrammarCompileLimits& limits, std::stop_token stop) {
  return compile(Source::jsonSchema, std::move(tokenizer), jsonSchema, std::nullopt, fastForward,
                 std::move(hostTokenizer), limits, std::move(stop));
}

// Without a root rule the engine is handed a null pointer for it.
std::shared_ptr<GrammarConstraint> GrammarConstraint::fromGrammar(
    std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view grammar,
    std::optional<std::string_view> rootRule, bool fastForward,
    std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
    const GrammarCompileLimits& limits, std::stop_token stop) {
  return compile(Source::grammar, std::move(tokenizer), grammar, rootRule, fastForward,
                 std::move(hostTokenizer), limits, std::move(stop));
}

std::shared_ptr<GrammarConstraint> GrammarConstraint::fromStructuralTag(
    std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view structuralTag,
    bool fastForward, std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
    const GrammarCompileLimits& limits, std::stop_token stop) {
  return compile(Source::structuralTag, std::move(tokenizer), structuralTag, std::nullopt,
                 fastForward, std::move(hostTokenizer), limits, std::move(stop));
}

// The checks run from cheap to dear, and each failure throws before the worker is involved. The
// tokenizer must not be null. It is copied and not moved along the way, because the key, the
// constraint and the discard callback each need it.
std::shared_ptr<GrammarConstraint> GrammarConstraint::compile(
    Source source, std::shared_ptr<const GrammarTokenizer> tokenizer, std::string_view text,
    std::optional<std::string_view> rootRule, bool fastForward,
    std::shared_ptr<const VantrelCommon::Tokenizer> hostTokenizer,
    const GrammarCompileLimits& limits, std::stop_token stop) {
  const bool isJSON = source != Source::grammar;
  const char* call = source == Source::jsonSchema ? "xg_compile_json_schema"
                     : source == Source::grammar  ? "xg_compile_grammar_from_ebnf"
                                                  : "xg_compile_structural_tag";
  const char* what = source == Source::jsonSchema ? "JSON schema"
                     : source == Source::grammar  ? "grammar"
                                                  : "structural tag";
  // Texts the engine must not see: too long to compile in time, nested deeper than its readers
  // recurse safely, or (for the JSON ones) not JSON at all. A refused schema is the schema's fault.
  const Kind refused =
      source == Source::jsonSchema ? Kind::invalidJSONSchema : Kind::constraintCompilationFailed;
  if (text.size() > limits.maxTextBytes) {
    throw GrammarError(refused, std::string("the ") + what + " is " + describeBytes(text.size()) +
                                    " long; at most " + describeBytes(limits.maxTextBytes) +
                                    " are accepted");
  }
  std::shared_ptr<const VantrelCommon::LooseValue> parsed;
  if (isJSON) {
    nlohmann::json document;
    try {
      const json::ParseOptions options{
          .limits = {.maxDepth = limits.maxJSONDepth, .maxBytes = limits.maxTextBytes}};
      document = json::parse(text, options);
      // The text is read into two trees under the same limits: the search for reference loops
      // takes the first, while the keyword check and the number functions take this one.
      parsed = std::make_shared<const VantrelCommon::LooseValue>(json::parseOrdered(text, options));
    } catch (const json::ParseError& error) {
      // A structural tag that is not JSON is reported as an invalid JSON schema too, unlike one
      // that is too long.
      throw GrammarError(Kind::invalidJSONSchema,
                         std::string("the ") + what + " is not valid JSON: " + error.what());
    }
    if (source == Source::jsonSchema) {
      if (const auto loop = findReferenceLoop(document)) {
        throw GrammarError(Kind::invalidJSONSchema, "the JSON schema's $ref loops back to " +
                                                        *loop + " before it describes any value");
      }
      refuseUnenforcedKeywords(*parsed);
    }
  } else if (text.find('\0') != std::string_view::npos) {
    // The engine gets the text through c_str() and would read it only up to the first NUL,
    // compiling a shorter grammar than the one asked for.
    throw GrammarError(refused, "the grammar contains a NUL character");
  }

  const auto key = TimedOutTexts::keyOf(static_cast<int>(source), text, tokenizer);
  if (TimedOutTexts::shared().refuses(key, limits.compileBudget)) {
    throw GrammarError(Kind::constraintCompilationFailed,
                       std::string("the ") + what + " did not compile in time before; " +
                           "it is too complex for the grammar engine");
  }

  auto constraint = std::make_shared<GrammarConstraint>(Passkey{}, tokenizer, fastForward,
                                                        std::move(hostTokenizer));
  ConstantNumbers constants;
  if (source == Source::jsonSchema) {
    // A schema {"const": 0.1} goes to the engine as {"const": "orlet_number_0"}, with the pair
    // orlet_number_0 and 0.1 beside it, while {"const": 5} stays as it is. Both this call and the
    // next read the tree, so they come before it is moved into the constraint.
    constants = constantNumbersAsWritten(text, *parsed);
    constraint->jsonSchemaNumbers_ = std::make_shared<const VantrelCommon::ExactTreeNumbers>(
        VantrelCommon::exactIntegerLiterals(text, *parsed));
    constraint->jsonSchema_ = std::move(parsed);
  }
  xg_grammar_compiler* compiler = tokenizer->compiler();

  // This call may return on a timeout or a cancellation while the compilation still runs, so the
  // closure owns copies of the text and the root rule. A view of the caller's memory could dangle
  // by then.
  auto result = runOnCompileWorker(
      [compiler, source, body = std::string(text), constants = std::move(constants),
       root = rootRule ? std::optional<std::string>(*rootRule) : std::nullopt] {
        CompileOutcome outcome;
        switch (source) {
          case Source::jsonSchema: {
            // Parallel arrays: the literal at an index replaces the placeholder at the same index.
            // The pointers lead into the strings the closure holds, which outlast the engine call.
            std::vector<const char*> placeholders, literals;
            for (const auto& [placeholder, literal] : constants.literals) {
              placeholders.push_back(placeholder.c_str());
              literals.push_back(literal.c_str());
            }
            outcome.status = xg_compile_json_schema_with_literals(
                compiler, constants.schema.c_str(), placeholders.data(), literals.data(),
                static_cast<int32_t>(literals.size()), &outcome.compiled);
            break;
          }
          case Source::grammar:
            outcome.status = xg_compile_grammar_from_ebnf(
                compiler, body.c_str(), root ? root->c_str() : nullptr, &outcome.compiled);
            break;
          case Source::structuralTag:
            outcome.status = xg_compile_structural_tag(compiler, body.c_str(), &outcome.compiled);
            break;
        }
        // Has to be read here, as the engine leaves its error text on the thread that made the
        // call. It is used only if the compilation turns out to have failed.
        if (const char* error = xg_last_error_message()) outcome.errorText = error;
        return outcome;
      },
      // The compiler and the engine's tokenizer info stay alive until the compilation is done.
      [tokenizer](CompileOutcome& outcome) { xg_compiled_grammar_free(outcome.compiled); },
      CompileTimes{
          .budget = limits.compileBudget, .maxWait = limits.workerWait, .clock = limits.clock},
      std::move(stop));

  // Every ending but finished throws, so the code below deals only with an outcome that belongs to
  // this call.
  switch (result.ending) {
    case CompileEnding::finished:
      break;
    case CompileEnding::cancelled:
      throw runtime::CancellationError();
    case CompileEnding::workerBusy:
      // Not added to the timed-out texts: this one never started, so nothing is known about how
      // long it takes.
      throw GrammarError(Kind::constraintCompilationFailed,
                         std::string("the grammar engine was still busy with an earlier grammar "
                                     "that did not compile in time; the ") +
                             what + " could not start compiling within " +
                             std::to_string(limits.workerWait.count()) + " ms");
    // It ran for its whole budget: the same text over the same vocabulary would again.
    case CompileEnding::budgetSpentCompiling:
      TimedOutTexts::shared().add(key, limits.compileBudget);
      throw GrammarError(Kind::constraintCompilationFailed,
                         std::string("the ") + what + " did not compile within " +
                             std::to_string(limits.compileBudget.count()) +
                             " ms; it is too complex for the grammar engine");
  }

  const CompileOutcome& outcome = result.outcome;
  // A success status without a grammar counts as a failure too.
  if (outcome.status != XG_OK || outcome.compiled == nullptr) {
    xg_compiled_grammar_free(outcome.compiled);
    // Only a JSON source can be blamed on the schema, and only for these two statuses; any other
    // failure is reported as one of compilation.
    const bool schemaFault =
        isJSON && (outcome.status == XG_INVALID_JSON || outcome.status == XG_INVALID_JSON_SCHEMA);
    throw GrammarError(schemaFault ? Kind::invalidJSONSchema : Kind::constraintCompilationFailed,
                       grammarErrorText(call, outcome.status, outcome.errorText));
  }
  // The constraint takes ownership before the matcher is created, so that its destructor frees the
  // grammar if that step throws.
  constraint->compiled_ = outcome.compiled;
  constraint->ownsCompiledResources_ = true;

  const std::int32_t matched = xg_matcher_new(constraint->compiled_, &constraint->matcher_);
  if (matched != XG_OK || constraint->matcher_ == nullptr) {
    throw GrammarError(Kind::constraintCompilationFailed,
                       grammarErrorText("xg_matcher_new", matched));
  }
  return constraint;
}

// The mask holds one bit per token id in 32-bit words and starts out all zero, which allows
// nothing.
MaskResult GrammarConstraint::computeMask() {
  std::lock_guard guard(lock_);
  MaskResult result;
  result.mask.assign(static_cast<std::size_t>(bitmaskWords_), 0);
  // The engine refuses a mask once its end token is in; nothing is allowed after the end.
  if (isTerminatedLocked()) {
    result.isTerminated = true;
    // Without this the result would say that the all-zero mask need not be applied.
    result.needsApply = true;
    return result;
  }
  std::int32_t needsApply = 0;
  const std::int32_t status = xg_matcher_fill_next_token_bitmask(
      matcher_, result.mask.data(), static_cast<std::int32_t>(bitmaskWords_), vocabSize_,
      &needsApply);
  if (status != XG_OK) {
    throw GrammarError(Kind::maskComputationFailed,
                       grammarErrorText("xg_matcher_fill_next_token_bitmask", status));
  }
  // The engine may set the unused bits of the last word; no id at or above the vocabulary size is
  // ever allowed.
  if (const std::int32_t used = vocabSize_ % 32; used != 0 && !result.mask.empty()) {
    // For a vocabulary of 100 the remainder is 4, and the last word is masked with 0xF, which
    // keeps ids 96 to 99. A multiple of 32 must skip this step: its remainder of 0 would give an
    // empty mask and clear a word that is fully used.
    result.mask.back() &= static_cast<std::int32_t>((std::uint32_t{1} << used) - 1);
  }
  result.isTerminated = isTerminatedLocked();
  result.needsApply = needsApply != 0;
  return result;
}

// The caller holds lock_. A failed query counts as not terminated.
bool GrammarConstraint::isTerminatedLocked() const {
  std::int32_t terminated = 0;
  return xg_matcher_is_terminated(matcher_, &terminated) == XG_OK && terminated != 0;
}

// The returned tokens have already been accepted by the matcher: the caller adds them to its
// output but must not commit them again.
CommitResult GrammarConstraint::commitToken(std::int32_t token) {
  std::lock_guard guard(lock_);
  const std::int32_t status = xg_matcher_accept_token(matcher_, token);
  if (status != XG_OK) {
    throw GrammarError(
        Kind::commitFailed,
        grammarErrorText("xg_matcher_accept_token token=" + std::to_string(token), status));
  }
  if (isTerminatedLocked()) return {{}, true};
  if (fastForward_ && hostTokenizer_) {
    auto forced = jumpForward();
    // Asked again after jumpForward, since a forced token may have ended the grammar.
    return {std::move(forced), isTerminatedLocked()};
  }
  return {{}, false};
}

// Called with lock_ held, right after a token was accepted. It asks the engine for the text that
// must follow, encodes it with the host's tokenizer, and feeds the matcher those tokens except the
// one that completes the text.
std::vector<std::int32_t> GrammarConstraint::jumpForward() {
  const char* data = nullptr;
  std::size_t length = 0;
  const std::int32_t status =
      xg_matcher_find_jump_forward_string(matcher_, kMaxForcedTextBytes + 1, &data, &length);
  if (status != XG_OK) {
    throw GrammarError(Kind::commitFailed,
                       grammarErrorText("xg_matcher_find_jump_forward_string", status));
  }
  // If a two-byte character straddles the bound, the 513 bytes asked for end with its second byte,
  // and the prefix steps back to 511. With only 512 bytes the half character would stay, and the
  // UTF-8 check would reject the whole text.
  const std::string_view text = boundedPrefix(std::string_view(data, length), kMaxForcedTextBytes);
  if (text.empty() || !unicode::isValidUtf8(text)) return {};
  const auto ids = hostTokenizer_->encode(text, false);
  if (ids.empty()) return {};

  // Force the tokens before the one that completes the text: that one is the model's to choose,
  // since it may carry more than the forced text.
  std::size_t forcedCount = ids.size();
  // For the forced text "name": (7 bytes with its quotes) split into a quote, name, and a quote
  // with the colon, the decoded prefixes have 1, 5 and 7 bytes. The third reaches the full length,
  // so two tokens are forced. A text that is a single token forces none.
  for (std::size_t i = 1; i <= ids.size(); ++i) {
    if (hostTokenizer_->decode(std::span(ids.data(), i)).size() >= text.size()) {
      forcedCount = i - 1;
      break;
    }
  }
  std::vector<std::int32_t> accepted;
  for (std::size_t i = 0; i < forcedCount; ++i) {
    const std::int64_t id = ids[i];
    // The range is checked before the id is narrowed to 32 bits. When the matcher refuses a token
    // the two tokenizers disagree about the text; the tokens before it stay accepted and are still
    // returned, and the count records the event.
    if (id < 0 || id > INT32_MAX ||
        xg_matcher_accept_token(matcher_, static_cast<std::int32_t>(id)) != XG_OK) {
      ++fastForwardDisagreementCount_;
      break;
    }
    accepted.push_back(static_cast<std::int32_t>(id));
    // Nothing can follow the end, and offering another token would be counted as a disagreement.
    if (isTerminatedLocked()) break;
  }
  return accepted;
}

// Forced tokens count as well: undoing a commit that returned three of them takes a count of 4.
void GrammarConstraint::rollback(std::int32_t count) {
  std::lock_guard guard(lock_);
  const std::int32_t status = xg_matcher_rollback(matcher_, count);
  if (status != XG_OK) {
    throw GrammarError(Kind::rollbackFailed,
                       grammarErrorText("xg_matcher_rollback n=" + std::to_string(count), status));
  }
}

// Forks the matcher at its current position, after which the two advance separately. The
// constraint must be held by a shared_ptr, as those from the factories are, because the copy keeps
// a reference to it.
std::shared_ptr<GrammarConstraint> GrammarConstraint::clone() {
  std::lock_guard guard(lock_);
  xg_matcher* forked = nullptr;
  const std::int32_t status = xg_matcher_fork(matcher_, &forked);
  if (status != XG_OK || forked == nullptr) {
    xg_matcher_free(forked);
    throw GrammarError(Kind::forkFailed, grammarErrorText("xg_matcher_fork", status));
  }
  auto copy =
      std::make_shared<GrammarConstraint>(Passkey{}, tokenizer_, fastForward_, hostTokenizer_);
  // Shared, not owned: the copy leaves ownsCompiledResources_ alone, and forkParent_ keeps the
  // owner alive. For a clone of a clone the references form a chain back to the constraint that
  // compiled the grammar.
  copy->compiled_ = compiled_;
  copy->matcher_ = forked;
  copy->jsonSchema_ = jsonSchema_;
  copy->jsonSchemaNumbers_ = jsonSchemaNumbers_;
  copy->forkParent_ = shared_from_this();
  return copy;
}

std::int64_t GrammarConstraint::fastForwardDisagreementCount() const {
  // jumpForward changes the count under the same lock, possibly on another thread.
  std::lock_guard guard(lock_);
  return fastForwardDisagreementCount_;
}

}  // namespace GuidedGeneration
