// The dialect parsers on calls as large as the tool-call buffer allows (a 60 KB argument), each
// format's end-of-stream parsing of one call; and the search for the end of a "<tool_call>"
// frame that the processor repeats as a large frame streams in, in 64-byte chunks.

#include <benchmark/benchmark.h>

#include <string>

#include "VantrelCommon/tools/parsers/ToolCallFrame.h"
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"

namespace {

using namespace VantrelCommon;

// Wraps the value as argument "a" of one call to "f" in each format's framing. The value goes in
// unescaped, so it must hold no quote, backslash or closing tag that would end the argument early.
std::string largeCall(ToolCallFormat format, const std::string& value) {
  switch (format) {
    case ToolCallFormat::json:
    case ToolCallFormat::gptOSS:
      return "<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": \"" + value + "\"}}</tool_call>";
    case ToolCallFormat::lfm2:
      return "<|tool_call_start|>[f(a='" + value + "')]<|tool_call_end|>";
    case ToolCallFormat::xmlFunction:
    case ToolCallFormat::qwen35:
      return "<tool_call>\n<function=f>\n<parameter=a>\n" + value +
             "\n</parameter>\n</function>\n</tool_call>";
    case ToolCallFormat::glm4:
      return "<tool_call>f<arg_key>a</arg_key><arg_value>" + value + "</arg_value></tool_call>";
    case ToolCallFormat::gemma:
      return "<start_function_call>call:f{a:<escape>" + value + "<escape>}<end_function_call>";
    case ToolCallFormat::gemma4:
      return "<|tool_call>call:f{a:<|\"|>" + value + "<|\"|>}<tool_call|>";
    case ToolCallFormat::kimiK2:
      return "<|tool_calls_section_begin|><|tool_call_begin|>functions.f:0"
             "<|tool_call_argument_begin|>{\"a\": \"" +
             value + "\"}<|tool_call_end|><|tool_calls_section_end|>";
    case ToolCallFormat::minimaxM2:
      return "<minimax:tool_call><invoke name=\"f\"><parameter name=\"a\">" + value +
             "</parameter></invoke></minimax:tool_call>";
    case ToolCallFormat::atem:
      return "<atem:function_calls><atem:invoke name=\"f\"><atem:parameter name=\"a\">" + value +
             "</atem:parameter></atem:invoke></atem:function_calls>";
    case ToolCallFormat::mistral:
      return "[TOOL_CALLS]f[ARGS]{\"a\": \"" + value + "\"}";
    case ToolCallFormat::llama3:
      return "{\"name\": \"f\", \"parameters\": {\"a\": \"" + value + "\"}}";
  }
  return {};
}

// Text, tool definitions and parser are built before the timed loop, so only parseEOS and the
// check of its result are measured. The range argument is an index into allToolCallFormats.
void BM_ParseLargeCall(benchmark::State& state) {
  const auto format = allToolCallFormats[static_cast<std::size_t>(state.range(0))];
  // Mostly ASCII, with a non-ASCII word now and then so the character walk is exercised.
  std::string value;
  while (value.size() < 60000) value += "Zürich und Genève, ";
  // In UTF-8 the phrase takes 21 bytes, so the loop above stops after 2858 rounds, at 60018 bytes.
  const auto text = largeCall(format, value);
  const auto tools = std::optional<ToolDefinitions>(ToolDefinitions{LooseValue::parse(
      R"({"type": "function", "function": {"name": "f", "parameters": {"type": "object",
          "properties": {"a": {"type": "string"}}}}})")});
  const auto parser = createParser(format);
  for (auto _ : state) {
    auto calls = parser->parseEOS(text, tools);
    // A parser that gave up early would look fast, so anything but one call is reported as an
    // error.
    if (calls.size() != 1) state.SkipWithError("the call did not parse");
    benchmark::DoNotOptimize(calls);
  }
  state.SetLabel(std::string(rawValue(format)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Both bounds are included, giving 13 runs. The array must have an entry for each index, and a
// format placed beyond index 12 would go unmeasured.
BENCHMARK(BM_ParseLargeCall)->DenseRange(0, 12)->Unit(benchmark::kMillisecond);

// Each search gets the whole text seen so far, not just the new chunk, so the cost measured is
// that of searching ever longer prefixes.
void BM_EndOfStreamingFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string frame = "<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": \"";
  while (frame.size() < size) frame += "abcdefghij";
  frame += "\"}}</tool_call>";
  for (auto _ : state) {
    std::size_t found = 0;
    // The bound lets exactly one prefix reach the full length. For size 4096 the frame is 4120
    // bytes, which makes 65 prefixes: the 64th has 4096 bytes and the last is clipped from 4160 to
    // 4120.
    for (std::size_t seen = 64; seen < frame.size() + 64; seen += 64) {
      const auto end =
          endOfToolCallFrame(std::string_view(frame).substr(0, std::min(seen, frame.size())));
      found += end.has_value();
    }
    if (found != 1) state.SkipWithError("the frame end was not found once");
  }
  // Counts the frame once per iteration, though its prefixes together are far longer, so the rate
  // is per streamed byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_EndOfStreamingFrame)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
