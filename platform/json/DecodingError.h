#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/CodingPath.h"

namespace json {

// A value that does not decode into the record asked for, with the platform decoder's four kinds.
//
// what() is the short summary, one wording for every kind (paths as pathString()):
//   keyNotFound    "Missing field '<path of the container>.<key>'"  ("Missing field 'model_type'")
//   typeMismatch   "Type mismatch at '<path>'"
//   valueNotFound  "Missing value at '<path>'"
//   dataCorrupted  "Invalid JSON" for an empty path, else "Invalid data at '<path>'"
// debugDescription() is the decoder's detail ("Invalid number of keys found, expected one.").
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };

  // keyNotFound: `path` is the path of the container that lacks `key`.
  static DecodingError keyNotFound(std::string key, CodingPath path, std::string debugDescription);
  // typeMismatch / valueNotFound: `type` is the type that was expected ("Int", "String").
  static DecodingError typeMismatch(std::string type, CodingPath path,
                                    std::string debugDescription);
  static DecodingError valueNotFound(std::string type, CodingPath path,
                                     std::string debugDescription);
  static DecodingError dataCorrupted(CodingPath path, std::string debugDescription,
                                     std::optional<std::string> underlyingError = std::nullopt);

  Kind kind() const { return kind_; }
  const CodingPath& codingPath() const { return path_; }
  // The missing key (keyNotFound only; empty otherwise).
  const std::string& key() const { return key_; }
  // The expected type (typeMismatch and valueNotFound only; empty otherwise).
  const std::string& type() const { return type_; }
  const std::string& debugDescription() const { return debugDescription_; }
  const std::optional<std::string>& underlyingError() const { return underlying_; }

  // Same text as what().
  std::string summary() const { return what(); }

 private:
  DecodingError(Kind kind, std::string key, std::string type, CodingPath path,
                std::string debugDescription, std::optional<std::string> underlying);

  Kind kind_;
  std::string key_;
  std::string type_;
  CodingPath path_;
  std::string debugDescription_;
  std::optional<std::string> underlying_;
};

std::string_view kindName(DecodingError::Kind kind);  // "keyNotFound", ...

}  // namespace json
