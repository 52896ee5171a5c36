#include "VantrelCommon/generate/stream/StandardTokenStreamDecoder.h"

#include <gtest/gtest.h>

#include "test-support/ControlTokenizer.h"

namespace VantrelCommon {
namespace {

struct Run {
  std::vector<std::string> events;
  bool consumed = true;
  bool finished = true;
};

std::string describe(const TokenStreamEvent& event) {
  switch (event.kind()) {
    case TokenStreamEvent::Kind::response:
      return "R:" + event.text();
    case TokenStreamEvent::Kind::toolCall:
      return "C:" + event.call().function.name;
    case TokenStreamEvent::Kind::rejectedToolCall:
      return "X:" + std::string(rawValue(event.rejection().reason));
    case TokenStreamEvent::Kind::stop:
      return "S";
    default:
      return "?";
  }
}

Run run(std::string_view text, const std::set<std::string>& stopStrings, int acceptEvents = -1) {
  const auto tokenizer =
      std::make_shared<test_support::ControlTokenizer>(std::vector<std::string>{});
  StandardTokenStreamDecoder decoder(tokenizer, ToolCallFormat::json, std::nullopt, stopStrings,
                                     {});
  Run result;
  const TokenStreamEventSink sink = [&](const TokenStreamEvent& event) {
    const auto text = describe(event);
    if (text.starts_with("R:") && !result.events.empty() &&
        result.events.back().starts_with("R:")) {
      result.events.back() += text.substr(2);
    } else {
      result.events.push_back(text);
    }
    return acceptEvents < 0 || static_cast<int>(result.events.size()) < acceptEvents;
  };
  for (const auto token : tokenizer->encode(text, false)) {
    if (!decoder.consume(token, sink)) {
      result.consumed = false;
      break;
    }
  }
  result.finished = decoder.finish(sink);
  return result;
}

TEST(StandardTokenStreamDecoder, ChainsDetokenizerStopStringsAndToolCalls) {
  {
    const auto result =
        run("Hi <tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call> bye", {});
    EXPECT_EQ(result.events, (std::vector<std::string>{"R:Hi ", "C:f", "R: bye"}));
  }
  {
    const auto result = run("abc STOP def", {"STOP", ""});
    EXPECT_EQ(result.events, (std::vector<std::string>{"R:abc ", "S"}));
    EXPECT_FALSE(result.consumed);
  }
  {
    // The half of a stop string held at the end goes through the processor.
    const auto result = run("abc ST", {"STOP"});
    EXPECT_EQ(result.events, (std::vector<std::string>{"R:abc ST"}));
  }
  {
    const auto result = run("x <tool_call>{", {});
    EXPECT_EQ(result.events, (std::vector<std::string>{"R:x ", "X:incomplete_output"}));
  }
  {
    // A stream that ends inside a character: the character as the tokenizer shows it (U+FFFD)
    // used to be lost; it reaches the processor after the held-back half of a stop string.
    const auto result = run("ok \xE2\x82", {"STOP"});
    EXPECT_EQ(result.events, (std::vector<std::string>{"R:ok \xEF\xBF\xBD"}));
    const auto split = run("ab ST\xE2", {"STOP"});
    EXPECT_EQ(split.events, (std::vector<std::string>{"R:ab ST\xEF\xBF\xBD"}));
    // After a stop string nothing of it reaches the output.
    const auto stopped = run("ab STOP\xE2", {"STOP"});
    EXPECT_EQ(stopped.events, (std::vector<std::string>{"R:ab ", "S"}));
  }
  {
    // A sink that refuses ends the stream.
    const auto result = run("ab", {}, 1);
    EXPECT_EQ(result.events, (std::vector<std::string>{"R:a"}));
    EXPECT_FALSE(result.consumed);
  }
}

}  // namespace
}  // namespace VantrelCommon
