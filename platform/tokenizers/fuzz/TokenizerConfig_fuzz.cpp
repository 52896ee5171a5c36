// Loads a small tokenizer with arbitrary configuration files, strictly and leniently, and renders
// its chat templates under small limits. Input: tokenizer_config.json, then, each after a NUL
// byte, special_tokens_map.json, chat_template.json and chat_template.jinja (files past the
// input's parts are absent). Failures must be the library's or the template engine's errors.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "TokenizerFolder.h"
#include "jinja/TemplateError.h"
#include "tokenizers/Tokenizer.h"

namespace {

// A fixed, valid tokenizer, so that load failures come from the configuration files under test.
// Its vocabulary covers a few words of the messages below; other words map to <unk>.
constexpr std::string_view kTokenizer = R"({
  "added_tokens": [{"id": 0, "content": "<s>", "special": true, "single_word": false,
                    "lstrip": false, "rstrip": false, "normalized": false},
                   {"id": 1, "content": "</s>", "special": true, "single_word": false,
                    "lstrip": false, "rstrip": false, "normalized": false}],
  "normalizer": {"type": "Lowercase"},
  "pre_tokenizer": {"type": "Whitespace"},
  "model": {"type": "WordLevel", "unk_token": "<unk>",
            "vocab": {"<s>": 0, "</s>": 1, "<unk>": 2, "hi": 3, "there": 4, "user": 5, ":": 6}}
})";

// Lets TokenizerError from encode escape to the caller, which catches it; only the render loop
// handles errors itself.
void exercise(const tokenizers::Tokenizer& t) {
  (void)t.encode("<s>hi there</s>", true);
  (void)t.bosToken();
  (void)t.eosToken();
  if (!t.hasChatTemplate()) {
    return;
  }
  const auto messages = nlohmann::ordered_json::parse(
      R"([{"role": "system", "content": "hi"}, {"role": "user", "content": "hi there"}])");
  const auto tools = nlohmann::ordered_json::parse(
      R"([{"type": "function", "function": {"name": "f", "parameters": {}}}])");
  tokenizers::ChatTemplateOptions options;
  // These limits keep a template with huge loops, deep recursion or large output from stalling the
  // run.
  options.render.maxOutputBytes = 1 << 16;
  options.render.maxLoopIterations = 20'000;
  options.render.maxRecursionDepth = 40;
  options.render.maxWork = 2'000'000;
  // A fixed clock makes the render of a given input repeatable.
  options.render.now = [] { return std::tm{}; };
  // Null tools and a real list take different paths: with no template name given, a template
  // called "tool_use" is picked only when tools are present. The try sits inside the loop so that
  // an error in the first render does not skip the second.
  for (const auto& withTools : {nlohmann::ordered_json(nullptr), tools}) {
    try {
      (void)t.applyChatTemplate(messages, withTools, nullptr, options);
    } catch (const tokenizers::TokenizerError&) {
    } catch (const jinja::TemplateError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  tokenizers::fuzz::write("tokenizer.json", kTokenizer);
  for (const char* file : {"tokenizer_config.json", "special_tokens_map.json", "chat_template.json",
                           "chat_template.jinja"}) {
    std::error_code ec;
    // Files persist between calls, so one left by an earlier input would change the result of this
    // one. The error_code absorbs a file that does not exist.
    fs::remove(tokenizers::fuzz::folder() / file, ec);
    // A null data pointer means the parts have run out, which differs from an empty part. The
    // input "{}" followed by one NUL writes "{}" to tokenizer_config.json and an empty
    // special_tokens_map.json, and leaves the other two files absent.
    if (input.data() == nullptr) {
      continue;
    }
    const auto nul = input.find('\0');
    tokenizers::fuzz::write(file, input.substr(0, nul));
    // Without a further NUL the view is reset to a null one, which makes the remaining files
    // absent. Whatever follows a fourth NUL is ignored.
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }
  for (const bool strict : {true, false}) {
    // Each mode has its own try, so a strict failure still lets the lenient load run on the same
    // files. An exception of another type escapes and ends the run as a finding.
    try {
      exercise(tokenizers::Tokenizer::fromFolder(tokenizers::fuzz::folder(), strict));
    } catch (const tokenizers::TokenizerError&) {
    }
  }
  return 0;
}
