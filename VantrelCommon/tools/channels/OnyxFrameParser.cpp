/*
 * Reads Onyx output token by token, moving between a header, a payload and the gap between frames.
 * push returns one event for each token; a header is decoded as a whole at the message token, and
 * its recipient decides whether payload tokens are also stored for the frame's end. Broken framing
 * is reported as a protocol error, after which the parser waits for the next start token. Call
 * finish after the last token, so that an unfinished frame is reported.
 */
#include "VantrelCommon/tools/channels/OnyxFrameParser.h"

#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// The non-empty words of a text, split at whitespace.
std::vector<std::string_view> words(std::string_view text) {
  const Characters characters(text);
  std::vector<std::string_view> out;
  std::optional<std::size_t> start;
  // The loop runs one step past the end and treats that position as a space, so that a word
  // reaching the end of the text is closed too. The size test comes first and keeps characters[i]
  // within range.
  for (std::size_t i = 0; i <= characters.size(); ++i) {
    const bool space = i == characters.size() || unicode::isWhitespaceCharacter(characters[i]);
    if (!space && !start) start = i;
    if (space && start) {
      out.push_back(
          text.substr(characters.offset(*start), characters.offset(i) - characters.offset(*start)));
      start.reset();
    }
  }
  return out;
}

}  // namespace

// Wording for the protocol errors, as in "Incomplete Onyx tool get_weather frame at generation
// end".
std::string OnyxRecipient::description() const {
  switch (kind) {
    case Kind::tool:
      return "tool " + name;
    case Kind::reasoning:
      return "reasoning";
    case Kind::user:
      return "user";
    case Kind::unknown:
      return "unknown-recipient";
  }
  return "user";
}

std::optional<OnyxFrameParser::Controls> OnyxFrameParser::controls(const Tokenizer& tokenizer) {
  const auto start = tokenizer.convertTokenToId("<|start|>");
  const auto message = tokenizer.convertTokenToId("<|message|>");
  const auto eom = tokenizer.convertTokenToId("<|eom|>");
  const auto eot = tokenizer.convertTokenToId("<|eot|>");
  if (!start || !message || !eom || !eot) return std::nullopt;
  const std::int64_t ids[] = {*start, *message, *eom, *eot};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // push compares ids only, so two controls with the same id could not be told apart.
      if (ids[i] == ids[j]) return std::nullopt;
    }
  }
  return Controls{*start, *message, *eom, *eot};
}

std::optional<OnyxFrameParser> OnyxFrameParser::make(std::shared_ptr<const Tokenizer> tokenizer) {
  const auto found = controls(*tokenizer);
  if (!found) return std::nullopt;
  return OnyxFrameParser(std::move(tokenizer), *found);
}

std::string OnyxFrameParser::decode(const std::vector<std::int64_t>& tokens) const {
  return tokenizer_->decode(tokens, false);
}

std::optional<OnyxHeader> OnyxFrameParser::decodeHeader(const std::vector<std::int64_t>& tokens,
                                                        bool impliedAssistant) const {
  // No space is put after the implied role: decoded tokens " to=self" give "assistant to=self",
  // while "to=self" would run together with the role and be refused. With no tokens the text is
  // just "assistant", which addresses the user.
  return readHeader((impliedAssistant ? "assistant" : "") + decode(tokens));
}

std::optional<OnyxHeader> OnyxFrameParser::readHeader(std::string_view text) {
  const auto found = words(text);
  // The role must be exactly "assistant"; a header starting with another word, or an empty one, is
  // invalid.
  if (found.empty() || found.front() != "assistant") return std::nullopt;
  for (std::size_t i = 1; i < found.size(); ++i) {
    // The first word starting with "to=" decides and later ones are ignored: "assistant
    // to=get_weather to=self" addresses the tool "get_weather". A bare "to=" gives the unknown
    // kind, and no such word at all means the user.
    if (!found[i].starts_with("to=")) continue;
    const auto name = found[i].substr(3);
    if (name == "self") return OnyxHeader{{OnyxRecipient::Kind::reasoning, {}}};
    if (name == "user") return OnyxHeader{{OnyxRecipient::Kind::user, {}}};
    if (name.empty()) return OnyxHeader{{OnyxRecipient::Kind::unknown, {}}};
    return OnyxHeader{{OnyxRecipient::Kind::tool, std::string(name)}};
  }
  return OnyxHeader{{OnyxRecipient::Kind::user, {}}};
}

OnyxFrameEvent OnyxFrameParser::push(std::int64_t token) {
  const auto& c = controls_;
  // A start token opens a new header in whatever phase the parser is. The error text is built
  // before tokens_ is cleared because it quotes the interrupted header. Two start tokens in a row
  // give no error, as the first header is still empty.
  if (token == c.start) {
    auto event = OnyxFrameEvent{};
    if (phase_ == Phase::payload) {
      event = OnyxFrameEvent::protocolError("Onyx " + header_.recipient.description() +
                                            " frame was interrupted by <|start|>");
    } else if (phase_ == Phase::header && !tokens_.empty()) {
      event = OnyxFrameEvent::protocolError("Onyx frame header was interrupted by <|start|>: " +
                                            decode(tokens_));
    }
    phase_ = Phase::header;
    tokens_.clear();
    // After an explicit start token the header has to spell out the role itself.
    impliedAssistant_ = false;
    return event;
  }
  const bool endsFrame = token == c.eom || token == c.eot;
  switch (phase_) {
    case Phase::header: {
      if (token == c.message) {
        auto header = decodeHeader(tokens_, impliedAssistant_);
        if (!header) {
          auto event =
              OnyxFrameEvent::protocolError("Invalid Onyx frame header: " + decode(tokens_));
          phase_ = Phase::betweenFrames;
          // Clearing the flag allows one more error for the gap that begins here, so a bad header
          // followed by a stray token is reported twice, and further stray tokens are silent.
          reportedUnexpected_ = false;
          tokens_.clear();
          return event;
        }
        phase_ = Phase::payload;
        // The header stays in the member because later payload and end events copy it, and error
        // texts name its recipient.
        header_ = std::move(*header);
        tokens_.clear();
        return {OnyxFrameEvent::Kind::headerComplete, header_, 0, {}, {}};
      }
      if (endsFrame) {
        phase_ = Phase::betweenFrames;
        reportedUnexpected_ = false;
        tokens_.clear();
        return OnyxFrameEvent::protocolError("Onyx frame header ended before <|message|>");
      }
      // A header of exactly the maximum length is still accepted when the message token comes
      // next; one more ordinary token abandons it, and that token is dropped.
      if (tokens_.size() < maximumHeaderTokens) {
        tokens_.push_back(token);
        return {};
      }
      phase_ = Phase::betweenFrames;
      reportedUnexpected_ = false;
      tokens_.clear();
      return OnyxFrameEvent::protocolError("Onyx frame header exceeded " +
                                           std::to_string(maximumHeaderTokens) + " tokens");
    }
    case Phase::payload:
      if (endsFrame) {
        phase_ = Phase::betweenFrames;
        reportedUnexpected_ = false;
        // The exchange hands over the stored tokens and leaves tokens_ empty for the next frame.
        // For recipients other than a tool the list is empty, since their tokens went out one by
        // one.
        return {OnyxFrameEvent::Kind::frameEnd, header_, 0, std::exchange(tokens_, {}), {}};
      }
      // A tool's payload is needed whole at the end of the frame, so it is stored besides being
      // passed on. A message token inside a payload is treated as ordinary payload.
      if (header_.recipient.kind == OnyxRecipient::Kind::tool) tokens_.push_back(token);
      return {OnyxFrameEvent::Kind::payloadToken, header_, token, {}, {}};
    case Phase::betweenFrames:
      // One error stands for the whole gap, however many tokens it has.
      if (reportedUnexpected_) return {};
      reportedUnexpected_ = true;
      return OnyxFrameEvent::protocolError("Unexpected token between Onyx frames: " +
                                           decode({token}));
  }
  return {};
}

std::optional<OnyxFrameEvent> OnyxFrameParser::finish() {
  std::optional<OnyxFrameEvent> event;
  if (phase_ == Phase::payload) {
    event = OnyxFrameEvent::protocolError("Incomplete Onyx " + header_.recipient.description() +
                                          " frame at generation end");
  } else if (phase_ == Phase::header && !tokens_.empty()) {
    event = OnyxFrameEvent::protocolError("Incomplete Onyx frame header at generation end: " +
                                          decode(tokens_));
  }
  // With the state reset, a second call reports nothing. Stored tokens of an unfinished tool frame
  // are discarded, and the error is all that remains of it.
  phase_ = Phase::betweenFrames;
  reportedUnexpected_ = false;
  tokens_.clear();
  return event;
}

}  // namespace VantrelCommon
