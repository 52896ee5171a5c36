// Cost per chunk of the tool-call stack that every generation's text passes through, with the
// chunks of a detokenizer (a few bytes each): plain answer text, with and without declared tools
// (the recovery scanner in front); a 60 KB call held back until its end tag; the same call fed
// to the recovery scanner; one large chunk of text full of quotes, brackets and code spans, each
// of which the recovery scanner handles in a pass of its own (4, 16 and 64 KB: the cost of a
// chunk must grow with its size, not with its square); and the Harmony adapter over the tokens
// of a final answer.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/generate/stream/StopStringFilter.h"
#include "VantrelCommon/tools/ToolCallProcessor.h"
#include "VantrelCommon/tools/channels/HarmonyStreamAdapter.h"
#include "test-support/ControlTokenizer.h"

namespace {

using namespace VantrelCommon;

// Text cut into chunks of four bytes, as a detokenizer gives them.
std::vector<std::string> chunks(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += 4) out.push_back(text.substr(i, 4));
  return out;
}

std::string prose(std::size_t bytes) {
  // Lines of about 80 characters: the detokenizer decodes a line again at each token.
  static const std::string sentence =
      "The weather in Paris is mild today, with light winds and a chance of rain later.\n";
  std::string text;
  while (text.size() < bytes) text += sentence;
  return text.substr(0, bytes);
}

std::string largeCall() {
  return "<tool_call>{\"name\": \"write_file\", \"arguments\": {\"content\": \"" + prose(60000) +
         "\"}}</tool_call>";
}

const ToolDefinitions& tools() {
  static const ToolDefinitions definitions{LooseValue::parse(
      R"({"type": "function", "function": {"name": "write_file", "parameters": {"type": "object",
          "properties": {"content": {"type": "string"}}}}})")};
  return definitions;
}

void run(benchmark::State& state, const std::vector<std::string>& stream,
         const std::optional<ToolDefinitions>& declared) {
  std::size_t bytes = 0;
  for (const auto& chunk : stream) bytes += chunk.size();
  for (auto _ : state) {
    ToolCallProcessor processor(ToolCallFormat::json, declared, {});
    std::size_t outputs = 0;
    for (const auto& chunk : stream) outputs += processor.processChunkOutputs(chunk).size();
    outputs += processor.processEOSOutputs().size();
    benchmark::DoNotOptimize(outputs);
  }
  state.counters["chunks/s"] = benchmark::Counter(
      static_cast<double>(stream.size() * state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

void PlainText(benchmark::State& state) {
  run(state, chunks(prose(16384)), std::nullopt);
}

void PlainTextWithTools(benchmark::State& state) {
  run(state, chunks(prose(16384)), tools());
}

void LargeCall(benchmark::State& state) {
  run(state, chunks(largeCall()), std::nullopt);
}

void LargeCallWithTools(benchmark::State& state) {
  run(state, chunks(largeCall()), tools());
}

void OneLargeChunkWithTools(benchmark::State& state) {
  static const std::string sentence =
      "She said \"yes\" to [the plan] and ran `make` twice, then \"left\" at {noon}.\n";
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += sentence;
  run(state, {text}, tools());
}

void HarmonyFinalText(benchmark::State& state) {
  const auto tokenizer = std::make_shared<test_support::ControlTokenizer>(
      std::vector<std::string>{"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>",
                               "<|return|>", "<|constrain|>"});
  const auto tokens =
      tokenizer->encode("<|channel|>final<|message|>" + prose(16384) + "<|return|>", false);
  const TokenStreamEventSink sink = [](const TokenStreamEvent&) { return true; };
  for (auto _ : state) {
    HarmonyStreamAdapter adapter(*HarmonyFrameParser::make(tokenizer),
                                 HarmonyOutputRouter(tokenizer, std::optional<ToolDefinitions>()),
                                 StopStringFilter({"<|endoftext|>"}));
    for (const auto token : tokens) adapter.consume(token, sink);
    adapter.finish(sink);
  }
  state.counters["tokens/s"] = benchmark::Counter(
      static_cast<double>(tokens.size() * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(PlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainTextWithTools)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeCall)->Unit(benchmark::kMillisecond);
BENCHMARK(LargeCallWithTools)->Unit(benchmark::kMillisecond);
BENCHMARK(OneLargeChunkWithTools)->Arg(4096)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(HarmonyFinalText)->Unit(benchmark::kMillisecond);

}  // namespace
