/*
 * Composes what() for encoding errors: the description alone for an empty path, otherwise with the
 * path appended, before both arguments are moved into fields.
 */
#include "json/EncodingError.h"

namespace json {
namespace {

std::string message(const CodingPath& path, const std::string& description) {
  if (path.empty()) return description;
  return description + " at '" + pathString(path) + "'";
}

}  // namespace

EncodingError::EncodingError(CodingPath path, std::string debugDescription)
    : std::runtime_error(message(path, debugDescription)),
      path_(std::move(path)),
      debugDescription_(std::move(debugDescription)) {}

}  // namespace json
