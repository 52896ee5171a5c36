// libFuzzer target for the plain-text tool-call recovery scanner. The first byte picks the
// generation's format and the recovery policy; the rest is the stream, cut into chunks at every
// 0x01 byte. Nothing may crash or hang, and the scanner loses no text: what it releases, the
// raw texts of the calls it recovers or rejects, and what the fast path lets through are, in
// order, the text it was given, except the rest of an oversized call. That rest is discarded
// (the quarantine rule) up to the call's end as ToolCallEndWatch finds it under the tags of one
// of the kinds of call the scanner reads, or to the end of generation when it does not end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "VantrelCommon/tools/ToolCallEndWatch.h"
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"
#include "VantrelCommon/tools/recovery/TextToolCallRecoveryScanner.h"
#include "runtime/Fatal.h"

using namespace VantrelCommon;

namespace {

using Tags = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The tags of the calls the scanner may quarantine: the format's own frame, a bare object or
// inline JSON (no tags), and with recovery on the explicit dialects.
std::vector<Tags> quarantineTags(ToolCallFormat format, ToolCallRecoveryPolicy policy) {
  const auto parser = createParser(format);
  auto start = parser->startTag();
  auto end = parser->endTag();
  if (start && start->empty()) start.reset();
  if (end && end->empty()) end.reset();
  std::vector<Tags> tags{{std::nullopt, std::nullopt}};
  if (start) tags.emplace_back(start, end);
  if (policy != ToolCallRecoveryPolicy::disabled) {
    tags.emplace_back("<tool_call>", "</tool_call>");
    tags.emplace_back("<|tool_call>", "<tool_call|>");
    tags.emplace_back("<function=", "</function>");
  }
  return tags;
}

struct Piece {
  std::string text;
  bool oversizedRejection = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto selector = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto format = allToolCallFormats[selector % allToolCallFormats.size()];
  const auto policy = allToolCallRecoveryPolicies[(selector / 13) % 3];
  static const ToolDefinitions tools = {
      LooseValue::parse(R"({"type": "function", "function": {"name": "get_weather",
          "parameters": {"type": "object", "properties": {"days": {"type": "integer"}}}}})"),
      LooseValue::parse(R"({"type": "function", "function": {"name": "f"}})")};
  // A small bound lets the fuzzer reach the overflow paths.
  const std::size_t bound = (selector / 39) % 2 == 1 ? 64 : 65536;
  auto scanner = TextToolCallRecoveryScanner::make(
      format, policy, tools, std::set<std::string, std::less<>>{"get_weather", "f"}, bound);
  if (!scanner) runtime::fatal("no scanner with allowed names");

  std::string given;
  std::vector<Piece> pieces;
  const auto collect = [&](const std::vector<TextToolCallRecoveryScanner::Output>& outputs) {
    for (const auto& output : outputs) {
      if (output.text.empty()) runtime::fatal("an empty output");
      const bool oversized = output.kind == TextToolCallRecoveryScanner::Output::Kind::rejected &&
                             output.reason == RejectedToolCall::Reason::resourceLimitExceeded &&
                             output.text.size() > bound;
      pieces.push_back({output.text, oversized});
    }
  };
  std::size_t start = 0;
  while (start <= stream.size()) {
    auto end = stream.find('\x01', start);
    if (end == std::string_view::npos) end = stream.size();
    const auto chunk = stream.substr(start, end - start);
    given += chunk;
    if (scanner->canPassThrough(chunk)) {
      if (!chunk.empty()) pieces.push_back({std::string(chunk), false});
    } else {
      collect(scanner->process(chunk));
    }
    start = end + 1;
  }
  collect(scanner->finish());

  const auto tags = quarantineTags(format, policy);
  // Where the rest of a quarantined call may end in the text that follows it: one offset per
  // kind of call, none when the call lasts to the end of generation.
  const auto tailEnds = [&](std::string_view held, std::string_view after) {
    std::vector<std::optional<std::size_t>> ends;
    for (const auto& [startTag, endTag] : tags) {
      ToolCallEndWatch watch;
      if (watch.begin(held, startTag, endTag)) continue;
      ends.push_back(watch.feed(after));
    }
    return ends;
  };
  std::size_t at = 0;
  std::optional<std::string> quarantined;
  for (const auto& piece : pieces) {
    if (quarantined) {
      const std::string_view after = std::string_view(given).substr(at);
      std::optional<std::size_t> skip;
      for (const auto& end : tailEnds(*quarantined, after)) {
        if (end && after.substr(*end).starts_with(piece.text)) skip = *end;
      }
      if (!skip && !after.starts_with(piece.text)) {
        runtime::fatal("the scanner lost text after an oversized call");
      }
      at += skip.value_or(0);
      quarantined.reset();
    }
    if (std::string_view(given).substr(at).substr(0, piece.text.size()) != piece.text) {
      runtime::fatal("the scanner lost or changed text");
    }
    at += piece.text.size();
    if (piece.oversizedRejection) quarantined = piece.text;
  }
  if (at < given.size()) {
    bool discarded = false;
    if (quarantined) {
      const std::string_view after = std::string_view(given).substr(at);
      for (const auto& end : tailEnds(*quarantined, after)) {
        discarded = discarded || !end || *end == after.size();
      }
    }
    if (!discarded) runtime::fatal("the scanner lost text at the end of generation");
  }
  (void)scanner->recoverToolCall(stream, true);
  (void)scanner->recoverMistralToolCalls(stream);
  return 0;
}
