/*
 * Feeds a tokenized text to a stream decoder and records its events twice: as short strings with
 * neighbouring text joined, and raw as they came. The decoder calls a sink during consume and
 * finish, and the sink fills the returned ChannelRun.
 */
#include "support/ChannelStreams.h"

#include "support/StreamOutputs.h"

namespace VantrelCommon {

std::string describe(const TokenStreamEvent& event) {
  switch (event.kind()) {
    case TokenStreamEvent::Kind::reasoning:
      return "T:" + event.text();
    case TokenStreamEvent::Kind::response:
      return "R:" + event.text();
    case TokenStreamEvent::Kind::toolCall:
      return describe(event.call());
    case TokenStreamEvent::Kind::protocolError:
      return "E:" + event.text();
    case TokenStreamEvent::Kind::rejectedToolCall:
      return describe(event.rejection());
    case TokenStreamEvent::Kind::stop:
      return "S";
  }
  return "?";
}

ChannelRun runChannel(TokenStreamDecoder& decoder, const Tokenizer& tokenizer,
                      std::string_view text, bool finish) {
  ChannelRun run;
  const TokenStreamEventSink sink = [&](const TokenStreamEvent& event) {
    run.raw.push_back(event);
    auto described = describe(event);
    // Joins on an equal two-character prefix. An event with empty text is just "R:" or "T:" and
    // gets an entry of its own, so it stays visible.
    const bool joins = !run.events.empty() && described.size() > 2 &&
                       (described.starts_with("R:") || described.starts_with("T:")) &&
                       run.events.back().starts_with(described.substr(0, 2));
    if (joins) {
      run.events.back() += described.substr(2);
    } else {
      run.events.push_back(std::move(described));
    }
    return true;
  };
  for (const auto token : tokenizer.encode(text, false)) {
    if (!decoder.consume(token, sink)) {
      // A refused token ends the run at once, without calling finish.
      run.finished = false;
      return run;
    }
  }
  if (finish) run.finished = decoder.finish(sink);
  return run;
}

}  // namespace VantrelCommon
