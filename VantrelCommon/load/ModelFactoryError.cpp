/*
 * Chooses the text by the error's dynamic type, so a base reference is enough.
 */
#include "VantrelCommon/load/ModelFactoryError.h"

#include "json/DecodingError.h"

namespace VantrelCommon {

std::string decodingErrorSummary(const std::exception& error) {
  if (auto decoding = dynamic_cast<const json::DecodingError*>(&error)) return decoding->summary();
  return error.what();
}

}  // namespace VantrelCommon
