/*
 * Decodes the map from tensor name to weight file, and fails on the first file name that could
 * lead out of the model directory.
 */
#include "VantrelCommon/load/SafetensorsIndex.h"

#include "json/Decoder.h"

namespace VantrelCommon {

bool isPlainFileName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that character.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

SafetensorsIndex SafetensorsIndex::decode(const json::Decoder& decoder) {
  auto container = decoder.container();
  auto map = container.nestedContainer("weight_map");
  SafetensorsIndex index;
  for (const auto& tensor : map.allKeys()) {
    auto file = map.required<std::string>(tensor);
    if (!isPlainFileName(file)) {
      throw map.dataCorruptedError(
          tensor, "'" + file + "' is not a plain file name inside the model directory.");
    }
    index.weightMap.emplace(tensor, std::move(file));
  }
  return index;
}

}  // namespace VantrelCommon
