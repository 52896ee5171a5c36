#pragma once

#include <stdexcept>
#include <string>

#include "json/CodingPath.h"

namespace json {

// A value that JSON cannot carry (a NaN or an infinity). what() reads
// "Unable to encode Double.nan directly in JSON." (or Double.infinity / -Double.infinity), followed
// by " at '<path>'" when the value is not the whole document.
class EncodingError : public std::runtime_error {
 public:
  EncodingError(CodingPath path, std::string debugDescription);

  const CodingPath& codingPath() const { return path_; }
  const std::string& debugDescription() const { return debugDescription_; }

 private:
  CodingPath path_;
  std::string debugDescription_;
};

}  // namespace json
