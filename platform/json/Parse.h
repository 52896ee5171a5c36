#pragma once

// The json folder is this system's JSON layer over nlohmann-json: readers (this header), typed
// decoding with the platform decoder's rules and errors (Decoder.h), typed encoding and the
// platform encoder's compact text (Encoder.h, Writer.h). It is not a JSON schema engine.
// Callers never write `using nlohmann::json`: the name would hide this namespace.
//
// Readers for JSON text: strict JSON (RFC 8259) for request bodies, and JSON5 for the files of a
// model folder (config.json, generation_config.json, tokenizer_config.json, ...).
//
// Numbers: a literal without fraction or exponent (decimal or, in JSON5, hexadecimal) is stored as
// an integer (number_unsigned when not negative, number_integer when negative) if it fits 64 bits,
// and otherwise as a double, as are all other numbers. NaN, Infinity and -Infinity (JSON5) are
// stored as doubles. A finite literal too large for a double is a ParseError.
// Strings must be valid UTF-8; escapes must not leave lone surrogates. A leading UTF-8 byte-order
// mark is skipped. A repeated member key keeps its last value.
// Both nlohmann::json (members sorted by key) and nlohmann::ordered_json (document order) are
// offered; decoding with json::Decoder uses nlohmann::json.

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "json/ParseError.h"

namespace json {

// The document tree takes up to about 18 times its text (a 200 MB configuration peaked at
// 3.7 GB), so the bytes are capped well above what real files hold but far below what would
// exhaust the machine: model folders' JSON files are configurations of a few hundred KB and
// weight indexes of at most a few tens of MB (the largest published, of the biggest mixtures
// of experts, are near 20 MB); requests arrive in frames of at most 16 MB.
struct ParseLimits {
  std::size_t maxDepth = 512;                // nested arrays and objects
  std::size_t maxBytes = 32u * 1024 * 1024;  // size of the whole text
};

struct ParseOptions {
  bool allowJSON5 = false;
  ParseLimits limits = {};
  // A finite decimal literal too large for a double is stored as an infinity of its sign
  // instead of failing, for decoders that report such a number themselves.
  bool keepOverflowingNumbers = false;
};

// Throw ParseError.
nlohmann::json parse(std::string_view text, const ParseOptions& options = {});
nlohmann::ordered_json parseOrdered(std::string_view text, const ParseOptions& options = {});

// JSON5 shorthands.
nlohmann::json parseJson5(std::string_view text, const ParseLimits& limits = {});
nlohmann::ordered_json parseJson5Ordered(std::string_view text, const ParseLimits& limits = {});

// Reads a whole regular file (refusing one larger than limits.maxBytes before reading it). A path
// that names no regular file throws runtime::NotARegularFileError without blocking; a file that
// cannot be opened or read throws std::system_error; bad content throws ParseError.
std::string readFile(const std::filesystem::path& path, std::size_t maxBytes);
nlohmann::json parseFile(const std::filesystem::path& path, const ParseOptions& options = {});

}  // namespace json
