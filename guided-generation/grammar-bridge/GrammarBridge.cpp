/*
 * Puts a C interface over xgrammar, with opaque handles, integer statuses and a per-thread error
 * text in place of C++ objects and exceptions. A caller makes a tokenizer info, from it a
 * compiler, from that compiled grammars, and from a grammar a matcher that is asked for a mask and
 * then given the chosen token. Calls that reach the engine check their pointers and counts first
 * and then run inside guarded(), so that no exception crosses the C boundary. Compilations go
 * through compileCached, which asks the compiler's own cache before the engine. The caller owns
 * each handle it receives and ends it with the matching free function.
 */
#include "guided-generation/grammar-bridge/GrammarBridge.h"

#include <xgrammar/xgrammar.h>

#include <algorithm>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace {

// Compiled grammars by what they were compiled from, the least recently used dropped first once
// they hold more than the limit. Only successes go in: the engine's own cache would also keep a
// failure (out of memory, a compilation stopped half-way) and hand it out for every later request
// of the same text. Grammars share their tables, so a hit costs a handle.
class CompiledGrammarCache {
 public:
  // A negative limit means no bound. With 0, only a grammar that reports a size of 0 would be
  // kept.
  explicit CompiledGrammarCache(int64_t limitBytes) : limitBytes_(limitBytes) {}

  // Returns a copy of the handle made under the lock, so that an eviction by another thread cannot
  // take it away from the caller.
  std::optional<xgrammar::CompiledGrammar> find(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    // splice relinks the node at the front without copying it, so the iterator held in the index
    // stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->compiled;
  }

  void add(const std::string& key, const xgrammar::CompiledGrammar& compiled) {
    const std::size_t size = compiled.MemorySizeBytes();
    const std::lock_guard lock(mutex_);
    // No lock is held during a compilation, so two threads can miss on one key and both compile
    // it; the second to arrive finds the key present and leaves the first entry alone. A grammar
    // larger than the whole limit is turned away here, as it would push out every other entry and
    // then itself.
    if (index_.contains(key) || (limitBytes_ >= 0 && size > static_cast<std::size_t>(limitBytes_)))
      return;
    entries_.push_front({key, compiled, size});
    index_.emplace(key, entries_.begin());
    bytes_ += size;
    // With a limit of 100, entries of 60 (oldest) and 30 and a new one of 50 add up to 140;
    // dropping the 60 leaves 80 and ends the loop. The new entry is never dropped, since it fits
    // the limit by itself.
    while (limitBytes_ >= 0 && bytes_ > static_cast<std::size_t>(limitBytes_)) {
      bytes_ -= entries_.back().size;
      // The index entry goes first, while the list node that holds its key still exists.
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
  }

 private:
  struct Entry {
    std::string key;
    xgrammar::CompiledGrammar compiled;
    std::size_t size;
  };
  const int64_t limitBytes_;
  std::mutex mutex_;
  // Most recently used first. Each entry has exactly one iterator in `index_`, so both must change
  // together under the mutex.
  std::list<Entry> entries_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  // The sum of the `size` of all entries, as measured when each was added.
  std::size_t bytes_ = 0;
};

}  // namespace

// Each handle struct holds its engine object by value, so deleting the handle ends that object as
// well.
struct xg_tokenizer_info {
  xgrammar::TokenizerInfo info;
};
// The cache belongs to one compiler and so to one tokenizer, which is why its keys need not name
// the vocabulary.
struct xg_grammar_compiler {
  xgrammar::GrammarCompiler compiler;
  CompiledGrammarCache cache;
};
struct xg_compiled_grammar {
  xgrammar::CompiledGrammar compiled;
};
struct xg_matcher {
  xgrammar::GrammarMatcher matcher;
};

namespace {

constexpr int kCompilerThreads = 8;

// One text per thread, so a caller must ask for it on the thread whose call failed.
thread_local std::string lastError;
// Backs the pointer that xg_matcher_find_jump_forward_string gives out. The next successful call
// on the same thread replaces the text, even when it is for another matcher.
thread_local std::string jumpForwardBuffer;

// The engine's own message. Its fatal-check errors prefix the text they were raised with by a
// time stamp and a source location, which mean nothing to a caller; their base keeps the text.
std::string messageOf(const std::exception& error) {
  std::string message;
  if (const auto* runtime = dynamic_cast<const std::runtime_error*>(&error)) {
    // The qualified call bypasses a what() overridden in the derived class and reads the text
    // stored in the base.
    message = runtime->std::runtime_error::what();
  } else {
    message = error.what();
  }
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

int32_t statusOfEngineError(const std::exception& error, int32_t defaultStatus) {
  // typeid of the reference gives the type actually thrown. The comparisons are exact, so a class
  // derived from one of these would get the default status.
  const std::type_info& type = typeid(error);
  if (type == typeid(xgrammar::InvalidJSONSchemaError)) return XG_INVALID_JSON_SCHEMA;
  if (type == typeid(xgrammar::InvalidStructuralTagError)) return XG_INVALID_STRUCTURAL_TAG;
  if (type == typeid(xgrammar::InvalidJSONError)) return XG_INVALID_JSON;
  return defaultStatus;
}

// The frame of every call that reaches the engine: clears the thread's error text, runs `body`
// and turns what the engine throws into a status with its message.
template <class Body>
int32_t guarded(int32_t defaultStatus, Body&& body) noexcept {
  try {
    lastError.clear();
    return body();
  } catch (const std::exception& error) {
    // Copying the message can itself run out of memory. An exception leaving this noexcept
    // function would end the process, so the text is given up and the status still returned.
    try {
      lastError = messageOf(error);
    } catch (...) {
      lastError.clear();
    }
    return statusOfEngineError(error, defaultStatus);
  } catch (...) {
    lastError.clear();
    return XG_ERROR;
  }
}

// Failures that say nothing about the schema: the process ran short of memory or threads.
bool isResourceFailure(const std::exception& error) {
  return dynamic_cast<const std::bad_alloc*>(&error) != nullptr ||
         dynamic_cast<const std::system_error*>(&error) != nullptr;
}

// `*out` is written only once the allocation has succeeded; until then the caller's variable keeps
// its value.
int32_t storeCompiled(xgrammar::CompiledGrammar compiled, xg_compiled_grammar** out) {
  *out = new xg_compiled_grammar{std::move(compiled)};
  return XG_OK;
}

// The cache key of a text of one kind; the kind's letter and the root rule, ended by NUL bytes
// (which no C string holds), keep the kinds and roots apart.
std::string cacheKey(char kind, const char* root, const char* text) {
  // Kind 'e', root "root" and text "x" give the bytes e, NUL, root, NUL, x.
  std::string key(1, kind);
  key.push_back('\0');
  key.append(root);
  key.push_back('\0');
  key.append(text);
  return key;
}

// The cached grammar of `key`, or else `compile`'s, which goes into the cache.
template <class Compile>
int32_t compileCached(xg_grammar_compiler* compiler, const std::string& key, Compile&& compile,
                      xg_compiled_grammar** out) {
  if (auto cached = compiler->cache.find(key)) return storeCompiled(std::move(*cached), out);
  std::optional<xgrammar::CompiledGrammar> compiled;
  const int32_t status = compile(compiled);
  // A failing status leaves here and an exception leaves from `compile` itself, both before
  // anything is added to the cache.
  if (status != XG_OK || !compiled) return status;
  // The cache copies the handle, so this has to come before the move on the next line.
  compiler->cache.add(key, *compiled);
  return storeCompiled(std::move(*compiled), out);
}

}  // namespace

extern "C" {

// The pointer refers to the thread's own string and holds until a later call on this thread
// changes that text.
const char* xg_last_error_message(void) {
  return lastError.empty() ? nullptr : lastError.c_str();
}

int32_t xg_tokenizer_info_new(const char* const* vocab, int32_t vocab_count, int32_t vocab_type,
                              const int32_t* stop_token_ids, int32_t stop_token_count,
                              xg_tokenizer_info** out) {
  if (out == nullptr || vocab_count < 0 || stop_token_count < 0) return XG_ERROR;
  if (vocab == nullptr && vocab_count != 0) return XG_ERROR;
  if (stop_token_ids == nullptr && stop_token_count != 0) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    std::vector<std::string> strings;
    strings.reserve(static_cast<std::size_t>(vocab_count));
    for (int32_t i = 0; i < vocab_count; ++i) {
      // A null entry fails the whole call: skipping it would shift the ids of all tokens after it.
      if (vocab[i] == nullptr) return XG_ERROR;
      // The position in the array is the token's id, and each string is read up to its first NUL.
      strings.emplace_back(vocab[i]);
    }
    // A type other than the two tested below is treated as raw.
    xgrammar::VocabType type = xgrammar::VocabType::RAW;
    if (vocab_type == XG_VOCAB_BYTE_FALLBACK) type = xgrammar::VocabType::BYTE_FALLBACK;
    if (vocab_type == XG_VOCAB_BYTE_LEVEL) type = xgrammar::VocabType::BYTE_LEVEL;
    // With no ids given the engine receives no list at all, rather than an empty one, and finds
    // the stop tokens itself.
    std::optional<std::vector<int32_t>> stops;
    if (stop_token_count > 0) stops.emplace(stop_token_ids, stop_token_ids + stop_token_count);
    xgrammar::TokenizerInfo info(strings, type, std::nullopt, std::move(stops), false);
    *out = new xg_tokenizer_info{std::move(info)};
    return XG_OK;
  });
}

// Null is allowed here and in the other free functions, since delete ignores it.
void xg_tokenizer_info_free(xg_tokenizer_info* info) {
  delete info;
}

int32_t xg_grammar_compiler_new(const xg_tokenizer_info* info, int64_t cache_limit_bytes,
                                xg_grammar_compiler** out) {
  // The lowest limit let through is -1, which leaves the cache unbounded.
  if (info == nullptr || out == nullptr || cache_limit_bytes < -1) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    // The engine's own cache stays off (see CompiledGrammarCache).
    xgrammar::GrammarCompiler compiler(info->info, kCompilerThreads, false, -1);
    *out = new xg_grammar_compiler{std::move(compiler), CompiledGrammarCache(cache_limit_bytes)};
    return XG_OK;
  });
}

void xg_grammar_compiler_free(xg_grammar_compiler* compiler) {
  delete compiler;
}

int32_t xg_compile_json_schema(xg_grammar_compiler* compiler, const char* schema,
                               xg_compiled_grammar** out) {
  return xg_compile_json_schema_with_literals(compiler, schema, nullptr, nullptr, 0, out);
}

// Compiles a schema in which some constants stand as placeholder strings, and puts the literal
// text in their place in the grammar. The arrays run in parallel: literals[i] replaces
// placeholders[i]. With a count of 0 both may be null.
int32_t xg_compile_json_schema_with_literals(xg_grammar_compiler* compiler, const char* schema,
                                             const char* const* placeholders,
                                             const char* const* literals, int32_t count,
                                             xg_compiled_grammar** out) {
  if (compiler == nullptr || schema == nullptr || out == nullptr || count < 0) return XG_ERROR;
  if (count > 0 && (placeholders == nullptr || literals == nullptr)) return XG_ERROR;
  for (int32_t i = 0; i < count; ++i) {
    if (placeholders[i] == nullptr || literals[i] == nullptr) return XG_ERROR;
  }
  return guarded(XG_ERROR, [&]() -> int32_t {
    const std::string text(schema);
    std::string key = cacheKey('j', "", schema);
    // The pairs are part of the key because the same schema with other literals gives another
    // grammar. The NUL bytes keep the pair "ab", "c" apart from "a", "bc".
    for (int32_t i = 0; i < count; ++i) {
      key.push_back('\0');
      key.append(placeholders[i]);
      key.push_back('\0');
      key.append(literals[i]);
    }
    return compileCached(
        compiler, key,
        [&](std::optional<xgrammar::CompiledGrammar>& compiled) -> int32_t {
          // The conversion to a grammar is what judges the schema; it runs first on its own, so
          // that a failure of the compilation after it is not taken for a fault of the schema.
          std::optional<xgrammar::Grammar> grammar;
          // Errors caught here default to XG_INVALID_JSON_SCHEMA. One thrown by the compilation
          // further down reaches guarded() instead, where the default is XG_ERROR.
          try {
            grammar = xgrammar::Grammar::FromJSONSchema(text, true, std::nullopt, std::nullopt,
                                                        true, std::nullopt);
          } catch (const std::exception& error) {
            // Rethrown to guarded(), so that a shortage of memory or threads is reported as
            // XG_ERROR and does not condemn the schema.
            if (isResourceFailure(error)) throw;
            // guarded() sets the text only for exceptions that reach it; this one ends here, so
            // its text is set by hand.
            lastError = messageOf(error);
            return statusOfEngineError(error, XG_INVALID_JSON_SCHEMA);
          }
          // Without literals the engine compiles the schema text directly, with the same arguments
          // as the conversion above, whose grammar then served only as a check.
          if (count == 0) {
            compiled = compiler->compiler.CompileJSONSchema(text, true, std::nullopt, std::nullopt,
                                                            true, std::nullopt);
            return XG_OK;
          }
          // The grammar writes a constant's placeholder string as a literal of its own, the
          // quotes escaped: the number's text takes its place, quotes and all.
          std::string ebnf = grammar->ToString();
          for (int32_t i = 0; i < count; ++i) {
            // For placeholder P and literal 1.50, the grammar's "\"P\"" becomes "1.50": the
            // escaped quotes go and the outer ones, which delimit the EBNF string, stay. The
            // literal is inserted as given, so it must already be valid inside such a string.
            const std::string written = std::string("\\\"") + placeholders[i] + "\\\"";
            const std::string literal = literals[i];
            // The search goes on behind the inserted text, so a literal that contained the pattern
            // would not be replaced again without end.
            for (auto at = ebnf.find(written); at != std::string::npos;
                 at = ebnf.find(written, at + literal.size())) {
              ebnf.replace(at, written.size(), literal);
            }
          }
          compiled = compiler->compiler.CompileGrammar(xgrammar::Grammar::FromEBNF(ebnf, "root"));
          return XG_OK;
        },
        out);
  });
}

int32_t xg_compile_grammar_from_ebnf(xg_grammar_compiler* compiler, const char* grammar,
                                     const char* root_rule, xg_compiled_grammar** out) {
  if (compiler == nullptr || grammar == nullptr || out == nullptr) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    // A null and an empty name both mean "root". This is settled before the key is built, so that
    // they share one cache entry with an explicit "root".
    const std::string root = root_rule != nullptr && root_rule[0] != '\0' ? root_rule : "root";
    return compileCached(
        compiler, cacheKey('e', root.c_str(), grammar),
        [&](std::optional<xgrammar::CompiledGrammar>& compiled) -> int32_t {
          compiled = compiler->compiler.CompileGrammar(xgrammar::Grammar::FromEBNF(grammar, root));
          return XG_OK;
        },
        out);
  });
}

int32_t xg_compile_structural_tag(xg_grammar_compiler* compiler, const char* structural_tag,
                                  xg_compiled_grammar** out) {
  if (compiler == nullptr || structural_tag == nullptr || out == nullptr) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    return compileCached(
        compiler, cacheKey('s', "", structural_tag),
        [&](std::optional<xgrammar::CompiledGrammar>& compiled) -> int32_t {
          auto result = xgrammar::Grammar::FromStructuralTag(structural_tag);
          // A bad tag comes back as a value in the variant, not as an exception, so its message
          // and status are set here instead of in guarded().
          if (auto* failure = std::get_if<xgrammar::StructuralTagError>(&result)) {
            return std::visit(
                [](const auto& error) -> int32_t {
                  lastError = messageOf(error);
                  using Error = std::decay_t<decltype(error)>;
                  // `error` is a const reference; without the decay above, neither comparison
                  // would ever match.
                  if constexpr (std::is_same_v<Error, xgrammar::InvalidJSONError>) {
                    return XG_INVALID_JSON;
                  } else if constexpr (std::is_same_v<Error, xgrammar::InvalidJSONSchemaError>) {
                    return XG_INVALID_JSON_SCHEMA;
                  } else {
                    return XG_INVALID_STRUCTURAL_TAG;
                  }
                },
                *failure);
          }
          compiled = compiler->compiler.CompileGrammar(std::get<xgrammar::Grammar>(result));
          return XG_OK;
        },
        out);
  });
}

void xg_compiled_grammar_free(xg_compiled_grammar* compiled) {
  delete compiled;
}

// One bit per token, rounded up to whole 32-bit words: 32 tokens give 63 / 32 = 1 word, 33 give 64
// / 32 = 2, and 0 gives none.
int32_t xg_bitmask_size(int32_t vocab_size) {
  // The engine's formula, in 64 bits so that the largest sizes do not overflow.
  return static_cast<int32_t>((static_cast<int64_t>(vocab_size) + 31) / 32);
}

int32_t xg_matcher_new(const xg_compiled_grammar* compiled, xg_matcher** out) {
  if (compiled == nullptr || out == nullptr) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    // The matcher keeps the tokenizer's stop tokens and terminates only when one of them is
    // accepted, not as soon as the document is complete.
    xgrammar::GrammarMatcher matcher(compiled->compiled, std::nullopt, false, -1);
    *out = new xg_matcher{std::move(matcher)};
    return XG_OK;
  });
}

void xg_matcher_free(xg_matcher* matcher) {
  delete matcher;
}

int32_t xg_matcher_fill_next_token_bitmask(xg_matcher* matcher, int32_t* bitmask,
                                           int32_t word_count, int32_t vocab_size,
                                           int32_t* need_apply) {
  if (matcher == nullptr || bitmask == nullptr || vocab_size < 0) return XG_ERROR;
  const int32_t words = xg_bitmask_size(vocab_size);
  // The count has to match exactly: a shorter buffer would be written past its end, and a longer
  // one would keep words that the engine never set.
  if (words < 0 || word_count != words) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    // The tensor is only a view: the engine writes straight into the caller's buffer. `shape` is a
    // local that the tensor points to, so both are used up within this call.
    int64_t shape[1] = {word_count};
    DLTensor tensor{};
    tensor.data = bitmask;
    tensor.device = DLDevice{kDLCPU, 0};
    tensor.ndim = 1;
    tensor.dtype = xgrammar::GetBitmaskDLType();
    tensor.shape = shape;
    tensor.strides = nullptr;
    tensor.byte_offset = 0;
    const bool apply = matcher->matcher.FillNextTokenBitmask(&tensor, 0, false);
    // 0 means that the mask rules out no token, so the caller can skip applying it. A caller with
    // no use for this may pass null.
    if (need_apply != nullptr) *need_apply = apply ? 1 : 0;
    return XG_OK;
  });
}

int32_t xg_matcher_accept_token(xg_matcher* matcher, int32_t token_id) {
  if (matcher == nullptr) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    // A token the grammar does not allow is an ordinary outcome with a status of its own, and the
    // error text stays empty.
    return matcher->matcher.AcceptToken(token_id, false) ? XG_OK : XG_TOKEN_REJECTED;
  });
}

int32_t xg_matcher_rollback(xg_matcher* matcher, int32_t count) {
  if (matcher == nullptr || count < 0) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    matcher->matcher.Rollback(count);
    return XG_OK;
  });
}

int32_t xg_matcher_is_terminated(const xg_matcher* matcher, int32_t* out_terminated) {
  if (matcher == nullptr || out_terminated == nullptr) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    *out_terminated = matcher->matcher.IsTerminated() ? 1 : 0;
    return XG_OK;
  });
}

int32_t xg_matcher_find_jump_forward_string(xg_matcher* matcher, size_t max_bytes,
                                            const char** out_text, size_t* out_length) {
  if (matcher == nullptr || out_text == nullptr || out_length == nullptr) return XG_ERROR;
  return guarded(XG_ERROR, [&]() -> int32_t {
    // The engine takes a signed bound, so a larger size_t, such as the maximum used for "no
    // limit", is cut to INT64_MAX instead of turning negative.
    const auto bound = static_cast<int64_t>(std::min<size_t>(max_bytes, INT64_MAX));
    jumpForwardBuffer = matcher->matcher.FindJumpForwardString(bound);
    *out_text = jumpForwardBuffer.c_str();
    *out_length = jumpForwardBuffer.size();
    return XG_OK;
  });
}

// Returns XG_ERROR for all arguments and leaves `*out` as it was; the explanation is set only when
// both pointers are given.
int32_t xg_matcher_fork(const xg_matcher* matcher, xg_matcher** out) {
  if (matcher != nullptr && out != nullptr) {
    // Assigning the text can allocate and throw, and this function does not run inside guarded(),
    // so it catches for itself.
    try {
      lastError = "xg_matcher_fork: Fork() not available in xgrammar v0.1.30";
    } catch (...) {
      lastError.clear();
    }
  }
  return XG_ERROR;
}

}  // extern "C"
