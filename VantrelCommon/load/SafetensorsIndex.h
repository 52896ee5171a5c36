#pragma once

#include <map>
#include <string>
#include <string_view>

namespace json {
class Decoder;
}  // namespace json

namespace VantrelCommon {

// model.safetensors.index.json: which file holds each tensor. Other keys (its metadata) are
// ignored. Every file must be a plain file name inside the model directory: a name with a path
// separator, "." or ".." is a decoding error, so the index can never point outside the folder.
struct SafetensorsIndex {
  std::map<std::string, std::string> weightMap;  // "weight_map": tensor name -> file name

  static SafetensorsIndex decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "SafetensorsIndex";
};

// True for a non-empty name without "/", "\" or NUL that is neither "." nor "..".
bool isPlainFileName(std::string_view name);

}  // namespace VantrelCommon
