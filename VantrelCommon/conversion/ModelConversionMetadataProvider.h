#pragma once

#include <map>
#include <string>

namespace VantrelCommon {

// A model whose converted weight files must carry entries of its own (for example a marker that
// its weights were already rescaled). The conversion writes them into the metadata of every
// weights file, beside "format" = "mlx", which wins over an entry of the same key.
class ModelConversionMetadataProvider {
 public:
  virtual ~ModelConversionMetadataProvider() = default;
  virtual std::map<std::string, std::string> modelConversionMetadata() const = 0;
};

}  // namespace VantrelCommon
