#pragma once

// The flat interface to the grammar engine: the only code that sees the engine's classes.
// Handles are opaque, every outcome is a status code, no exception escapes, and each thread keeps
// its own last error text. Strings are NUL-terminated UTF-8; out parameters are written only on
// success. A matcher carries no lock and is used by one thread at a time; a compiler may compile
// on several threads at once.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xg_tokenizer_info xg_tokenizer_info;
typedef struct xg_grammar_compiler xg_grammar_compiler;
typedef struct xg_compiled_grammar xg_compiled_grammar;
typedef struct xg_matcher xg_matcher;

enum {
  XG_OK = 0,
  XG_ERROR = -1,                   // null or out-of-range argument, or any other failure
  XG_TOKEN_REJECTED = -2,          // xg_matcher_accept_token only
  XG_INVALID_JSON = -3,            // the text is not JSON
  XG_INVALID_JSON_SCHEMA = -4,     // the JSON is no schema the engine can turn into a grammar
  XG_INVALID_STRUCTURAL_TAG = -5,  // the structural-tag description is invalid
};

// Vocabulary type codes; any other value is taken as raw.
enum { XG_VOCAB_RAW = 0, XG_VOCAB_BYTE_FALLBACK = 1, XG_VOCAB_BYTE_LEVEL = 2 };

// The calling thread's last error text, or null when it is empty. Valid until the thread's next
// bridge call.
const char* xg_last_error_message(void);

// `vocab`: one string per token id, in id order. `stop_token_ids`: none when the count is 0.
int32_t xg_tokenizer_info_new(const char* const* vocab, int32_t vocab_count, int32_t vocab_type,
                              const int32_t* stop_token_ids, int32_t stop_token_count,
                              xg_tokenizer_info** out);
void xg_tokenizer_info_free(xg_tokenizer_info* info);

// A compiler with 8 worker threads and its compile cache on, holding at most
// `cache_limit_bytes` of compiled grammars (-1: no limit), the least recently used dropped first.
// The cache keeps successful compilations only, by the text and its kind (and root rule): a text
// compiled again costs nothing, one that failed is compiled again. The tokenizer info must outlive
// the compiler.
int32_t xg_grammar_compiler_new(const xg_tokenizer_info* info, int64_t cache_limit_bytes,
                                xg_grammar_compiler** out);
void xg_grammar_compiler_free(xg_grammar_compiler* compiler);

// Any whitespace, strict mode. -3 and -4 only for a schema that is not JSON or that the engine
// cannot turn into a grammar; a failure while compiling a valid schema's grammar is -1.
int32_t xg_compile_json_schema(xg_grammar_compiler* compiler, const char* schema,
                               xg_compiled_grammar** out);
// The same, writing each JSON number text `literals[i]` where the schema holds the string
// `placeholders[i]` (given without its quotes) in a "const" or "enum" value; the engine writes a
// constant's numbers from doubles. A count of 0 is xg_compile_json_schema.
int32_t xg_compile_json_schema_with_literals(xg_grammar_compiler* compiler, const char* schema,
                                             const char* const* placeholders,
                                             const char* const* literals, int32_t count,
                                             xg_compiled_grammar** out);
// `root_rule`: null or empty means "root".
int32_t xg_compile_grammar_from_ebnf(xg_grammar_compiler* compiler, const char* grammar,
                                     const char* root_rule, xg_compiled_grammar** out);
int32_t xg_compile_structural_tag(xg_grammar_compiler* compiler, const char* structural_tag,
                                  xg_compiled_grammar** out);
void xg_compiled_grammar_free(xg_compiled_grammar* compiled);

// The number of 32-bit words holding one bit per token id.
int32_t xg_bitmask_size(int32_t vocab_size);

// Uses the grammar's own stop tokens, ends only through a stop token, rolls back without limit.
// Release a matcher before the compiled grammar and compiler it came from.
int32_t xg_matcher_new(const xg_compiled_grammar* compiled, xg_matcher** out);
void xg_matcher_free(xg_matcher* matcher);

// Fills `bitmask` (`word_count` words, which must be xg_bitmask_size(vocab_size)) with the tokens
// allowed next; `need_apply` (may be null) receives 1 when the mask forbids anything.
int32_t xg_matcher_fill_next_token_bitmask(xg_matcher* matcher, int32_t* bitmask,
                                           int32_t word_count, int32_t vocab_size,
                                           int32_t* need_apply);
int32_t xg_matcher_accept_token(xg_matcher* matcher, int32_t token_id);
int32_t xg_matcher_rollback(xg_matcher* matcher, int32_t count);
int32_t xg_matcher_is_terminated(const xg_matcher* matcher, int32_t* out_terminated);
// The text the grammar forces next (possibly empty), at most its first `max_bytes` bytes (which
// may end inside a character), in a per-thread buffer that stays valid until the thread's next
// call of this function. The engine's walk stops at the bound, so a grammar that forces
// megabytes costs no more than that.
int32_t xg_matcher_find_jump_forward_string(xg_matcher* matcher, size_t max_bytes,
                                            const char** out_text, size_t* out_length);
// Always fails: the engine's matchers cannot be forked.
int32_t xg_matcher_fork(const xg_matcher* matcher, xg_matcher** out);

#ifdef __cplusplus
}
#endif
