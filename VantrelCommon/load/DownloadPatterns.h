#pragma once

#include <string>
#include <vector>

namespace VantrelCommon {

// The shell-style file-name patterns a download of a tokenizer repository fetches: "*.json",
// "*.jinja".
const std::vector<std::string>& tokenizerDownloadPatterns();
// A model repository's: "*.safetensors", then the tokenizer patterns.
const std::vector<std::string>& modelDownloadPatterns();

}  // namespace VantrelCommon
