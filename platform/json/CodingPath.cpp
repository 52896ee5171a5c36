/*
 * Turns a coding path into dotted text; an empty path gives "".
 */
#include "json/CodingPath.h"

namespace json {

std::string pathString(const CodingPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += path[i].stringValue;
  }
  return out;
}

}  // namespace json
