/*
 * Turns what a ToolCallProcessor emits into short strings and checks that the emitted result does
 * not depend on how the input was cut into chunks. runStream keeps the chunk borders visible,
 * while joinedOutputs removes them by merging neighbouring response text. The chunking check
 * builds on joinedOutputs and compares the results with those of the uncut input.
 */
#include "support/StreamOutputs.h"

#include <gtest/gtest.h>

#include "json/Writer.h"

namespace VantrelCommon {

std::string describe(const ToolCall& call) {
  return "C:" + call.function.name + " " +
         json::write(JSONValue::anyDictionary(call.function.arguments));
}

std::string describe(const RejectedToolCall& rejection) {
  // The tool name is added only when the rejection carries one.
  std::string text = "X:" + std::string(rawValue(rejection.reason));
  if (rejection.toolName) text += ":" + *rejection.toolName;
  return text;
}

std::string describe(const ToolCallProcessor::Output& output) {
  switch (output.kind()) {
    case ToolCallProcessor::Output::Kind::response:
      return "R:" + output.text();
    case ToolCallProcessor::Output::Kind::toolCall:
      return describe(output.call());
    case ToolCallProcessor::Output::Kind::rejectedToolCall:
      return describe(output.rejection());
  }
  return "?";
}

std::vector<std::string> runStream(ToolCallProcessor& processor,
                                   const std::vector<std::string>& chunks) {
  std::vector<std::string> seen;
  for (const auto& chunk : chunks) {
    for (const auto& output : processor.processChunkOutputs(chunk))
      seen.push_back(describe(output));
    // The mark follows every chunk, also one without outputs, so the outputs of the end of the
    // stream come after the last "|".
    seen.push_back("|");
  }
  for (const auto& output : processor.processEOSOutputs()) seen.push_back(describe(output));
  return seen;
}

std::vector<std::string> joinedOutputs(ToolCallProcessor& processor,
                                       const std::vector<std::string>& chunks) {
  std::vector<std::string> seen;
  const auto add = [&](const std::vector<ToolCallProcessor::Output>& outputs) {
    for (const auto& output : outputs) {
      // Only response text merges; a call or rejection in between starts a new "R:" entry, which
      // keeps the order of events visible.
      const bool text = output.kind() == ToolCallProcessor::Output::Kind::response;
      if (text && !seen.empty() && seen.back().starts_with("R:")) {
        seen.back() += output.text();
      } else {
        seen.push_back(describe(output));
      }
    }
  };
  for (const auto& chunk : chunks) add(processor.processChunkOutputs(chunk));
  add(processor.processEOSOutputs());
  return seen;
}

namespace {

// True when the boundary before byte i lies deep inside a run of one repeated byte.
bool insideLongRun(std::string_view text, std::size_t i) {
  constexpr std::size_t reach = 32;
  // Needs 32 bytes on both sides of the boundary, which also keeps the indexes below within the
  // text.
  if (i < reach || i + reach > text.size()) return false;
  for (std::size_t k = i - reach; k < i + reach; ++k) {
    if (text[k] != text[i]) return false;
  }
  return true;
}

}  // namespace

void expectSameOutputsForEveryChunking(ToolCallFormat format,
                                       const std::optional<ToolDefinitions>& tools,
                                       ToolCallPolicy policy, std::string_view input) {
  const auto run = [&](const std::vector<std::string>& chunks) {
    // A processor carries state from chunk to chunk, so each chunking starts with a new one.
    ToolCallProcessor processor(format, tools, policy);
    return joinedOutputs(processor, chunks);
  };
  const auto whole = run({std::string(input)});
  // Failures name the chunking and show the outputs shortened.
  const auto expectWhole = [&](const std::vector<std::string>& outputs, const std::string& how) {
    if (outputs == whole) return true;
    const auto shown = [](const std::vector<std::string>& entries) {
      std::string text;
      for (const auto& entry : entries) text += "\n  " + entry.substr(0, 120);
      return text;
    };
    ADD_FAILURE() << how << " of: " << input.substr(0, 120) << "\ngives:" << shown(outputs)
                  << "\nwhole:" << shown(whole);
    return false;
  };
  // Starts at 1 and stops before the size, so neither half is empty. Each split runs the whole
  // input again, so the cost grows with the square of its length; that is why long runs are
  // thinned out below.
  for (std::size_t i = 1; i < input.size(); ++i) {
    if (insideLongRun(input, i) && i % 4099 != 0) continue;
    const auto split = run({std::string(input.substr(0, i)), std::string(input.substr(i))});
    // The first differing split ends the check, and the single-byte run is then skipped as well.
    if (!expectWhole(split, "split at byte " + std::to_string(i))) return;  // one report each
  }
  std::vector<std::string> bytes;
  bytes.reserve(input.size());
  for (const char byte : input) bytes.emplace_back(1, byte);
  // Single bytes also cut tags and multi-byte characters in several places at once, which one
  // split can't do.
  expectWhole(run(bytes), "single bytes");
}

// The parameters text is parsed and embedded as a value, not as a string.
LooseValue toolDefinition(std::string_view name, std::string_view parameters) {
  return LooseValue{{"type", "function"},
                    {"function",
                     {{"name", std::string(name)},
                      {"description", "A tool."},
                      {"parameters", LooseValue::parse(parameters)}}}};
}

}  // namespace VantrelCommon
