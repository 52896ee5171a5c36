// libFuzzer target for the second reader of a tokenizer folder: the tool-call format's detection
// from tokenizer_config.json (its tool parser name and chat template, one or named) and
// chat_template.jinja. Input: tokenizer_config.json, then after a NUL byte chat_template.jinja
// (a file past the input's parts is absent). Every detection, with and without the model's own
// format, must return; nothing may throw, crash or hang.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>

#include "VantrelCommon/tools/ToolCallFormatDetection.h"
#include "runtime/Fatal.h"
#include "test-support/TempFolder.h"

using namespace VantrelCommon;

namespace {

const test_support::ProcessTempFolder& folder() {
  static const test_support::ProcessTempFolder instance;
  return instance;
}

void writeOrRemove(const char* name, std::optional<std::string_view> content) {
  const auto path = folder().path() / name;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (!content) return;
  std::ofstream out(path, std::ios::binary);
  out.write(content->data(), static_cast<std::streamsize>(content->size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  writeOrRemove("tokenizer_config.json", input.substr(0, nul));
  writeOrRemove("chat_template.jinja", nul == std::string_view::npos
                                           ? std::nullopt
                                           : std::optional(input.substr(nul + 1)));
  try {
    const auto configuration = TokenizerToolCallConfiguration::load(folder().path());
    if (configuration.toolParserType) {
      (void)toolCallFormatForToolParserType(*configuration.toolParserType);
    }
    if (configuration.chatTemplate) (void)inferredToolCallFormat(*configuration.chatTemplate);
    (void)resolvedToolCallFormat(folder().path(), std::nullopt);
    for (const auto format : allToolCallFormats) {
      (void)resolvedToolCallFormat(folder().path(), format);
    }
  } catch (...) {
    runtime::fatal("the tool-call format detection threw");
  }
  return 0;
}
