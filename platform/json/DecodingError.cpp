/*
 * Builds decoding errors whose summary text is fixed at construction. Each of the four factories
 * fills the fields that belong to its kind and leaves the others empty, then calls the private
 * constructor. The constructor hands kind, key and path to summaryText for the base-class message.
 * The debug description and the underlying error are stored beside that message and do not appear
 * in it.
 */
#include "json/DecodingError.h"

namespace json {
namespace {

std::string summaryText(DecodingError::Kind kind, const std::string& key, const CodingPath& path) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound: {
      // The path names the container, so the missing key is appended to a copy; codingPath() still
      // gives the container's own path.
      auto full = path;
      full.push_back(CodingKey::member(key));
      return "Missing field '" + pathString(full) + "'";
    }
    case DecodingError::Kind::typeMismatch:
      return "Type mismatch at '" + pathString(path) + "'";
    case DecodingError::Kind::valueNotFound:
      return "Missing value at '" + pathString(path) + "'";
    case DecodingError::Kind::dataCorrupted:
      return path.empty() ? std::string("Invalid JSON")
                          : "Invalid data at '" + pathString(path) + "'";
  }
  return {};
}

}  // namespace

// The base class is initialized first, so summaryText reads key and path before the member
// initializers move them away.
DecodingError::DecodingError(Kind kind, std::string key, std::string type, CodingPath path,
                             std::string debugDescription, std::optional<std::string> underlying)
    : std::runtime_error(summaryText(kind, key, path)),
      kind_(kind),
      key_(std::move(key)),
      type_(std::move(type)),
      path_(std::move(path)),
      debugDescription_(std::move(debugDescription)),
      underlying_(std::move(underlying)) {}

DecodingError DecodingError::keyNotFound(std::string key, CodingPath path,
                                         std::string debugDescription) {
  return {Kind::keyNotFound,           std::move(key), {}, std::move(path),
          std::move(debugDescription), std::nullopt};
}

DecodingError DecodingError::typeMismatch(std::string type, CodingPath path,
                                          std::string debugDescription) {
  return {Kind::typeMismatch,          {},          std::move(type), std::move(path),
          std::move(debugDescription), std::nullopt};
}

DecodingError DecodingError::valueNotFound(std::string type, CodingPath path,
                                           std::string debugDescription) {
  return {Kind::valueNotFound,         {},          std::move(type), std::move(path),
          std::move(debugDescription), std::nullopt};
}

DecodingError DecodingError::dataCorrupted(CodingPath path, std::string debugDescription,
                                           std::optional<std::string> underlyingError) {
  return {Kind::dataCorrupted,       {}, {}, std::move(path), std::move(debugDescription),
          std::move(underlyingError)};
}

// The views refer to string literals, so they stay valid for the whole program. A value outside
// the four enumerators gives an empty view.
std::string_view kindName(DecodingError::Kind kind) {
  switch (kind) {
    case DecodingError::Kind::keyNotFound:
      return "keyNotFound";
    case DecodingError::Kind::typeMismatch:
      return "typeMismatch";
    case DecodingError::Kind::valueNotFound:
      return "valueNotFound";
    case DecodingError::Kind::dataCorrupted:
      return "dataCorrupted";
  }
  return {};
}

}  // namespace json
