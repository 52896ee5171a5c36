// Parses and renders arbitrary template text under small render limits, with a chat context.
// Input: the template, optionally followed by a NUL byte and the context as JSON (a chat
// conversation when absent or not an object). Every failure must be one of the engine's errors;
// anything else escaping, a crash or a sanitizer report is a finding.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "jinja/Template.h"

namespace {

const nlohmann::ordered_json& chatContext() {
  static const auto context = nlohmann::ordered_json::parse(R"({
    "messages": [
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": "Weather in Zürich? 🌦"},
      {"role": "assistant", "content": "", "tool_calls": [{"type": "function", "id": "c1",
        "function": {"name": "get_weather", "arguments": {"city": "Zürich", "days": 3}}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "{\"t\": 21.5}"}
    ],
    "tools": [{"type": "function", "function": {"name": "get_weather", "parameters":
      {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}],
    "add_generation_prompt": true, "bos_token": "<s>", "eos_token": "</s>",
    "big": 12345678901234567890, "ratio": 0.5, "flag": false, "none": null
  })");
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view source = input.substr(0, nul);
  nlohmann::ordered_json context = chatContext();
  if (nul != std::string_view::npos) {
    auto parsed = nlohmann::ordered_json::parse(input.substr(nul + 1), nullptr, false);
    if (parsed.is_object()) {
      context = std::move(parsed);
    }
  }
  jinja::RenderOptions options;
  options.maxOutputBytes = 1 << 16;
  options.maxLoopIterations = 20'000;
  options.maxRecursionDepth = 40;
  options.maxWork = 2'000'000;
  options.now = [] { return std::tm{}; };
  try {
    const auto t = jinja::Template::parse(source);
    (void)t.render(context, options);
  } catch (const jinja::TemplateError&) {
  }
  return 0;
}
