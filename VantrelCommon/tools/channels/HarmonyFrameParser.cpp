/*
 * Splits a stream of token ids into frames with a state machine of three phases: idle, header and
 * body. push gathers header tokens until the message token, decodes them together and lets
 * HarmonyHeader::read find channel, recipient and constraint; after that it hands out body tokens
 * one by one and also stores them for the closed frame. A parser comes from make, which resolves
 * the control ids first. Tokens then go through push in order, and finish releases a frame that is
 * still open.
 */
#include "VantrelCommon/tools/channels/HarmonyFrameParser.h"

#include <array>

#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view kChannelMarker = "<|channel|>";
constexpr std::string_view kConstrainMarker = "<|constrain|>";

// The id of a control string: its vocabulary id unless that is the unknown token; without one,
// the single id that encoding the string gives.
std::optional<std::int64_t> resolveControl(const Tokenizer& tokenizer, std::string_view text) {
  const auto unknown = tokenizer.unknownTokenId();
  // An id equal to the unknown token counts as a failure, and encoding is not tried: other unknown
  // text would share that id and be taken for a control.
  if (const auto id = tokenizer.convertTokenToId(text)) {
    if (id == unknown) return std::nullopt;
    return id;
  }
  const auto ids = tokenizer.encode(text, false);
  // Several ids mean that the tokenizer has no single token for the string, so comparing one token
  // at a time could not find it.
  if (ids.size() != 1 || ids.front() == unknown) return std::nullopt;
  return ids.front();
}

// The pieces of a text between separators: whitespace characters and the given characters.
std::vector<std::string_view> pieces(std::string_view text,
                                     std::initializer_list<std::string_view> separators) {
  // Adjacent separators leave empty pieces and an empty text gives one empty piece, so the result
  // has at least one element; recipientIn relies on this when it calls front(). With "<" as
  // separator "a <b" gives "a", "" and "b".
  const Characters characters(text);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    bool separates = unicode::isWhitespaceCharacter(characters[i]);
    for (const auto separator : separators) separates = separates || characters[i] == separator;
    if (!separates) continue;
    out.push_back(
        text.substr(characters.offset(start), characters.offset(i) - characters.offset(start)));
    start = i + 1;
  }
  out.push_back(text.substr(characters.offset(start)));
  return out;
}

// Splitting at "<" cuts off a control string written directly after the word:
// "analysis<|constrain|>json" gives "analysis".
std::optional<std::string> firstWord(std::string_view text) {
  for (const auto word : pieces(text, {"<"})) {
    if (!word.empty()) return std::string(word);
  }
  return std::nullopt;
}

// The recipient named by the first "to=" that begins the text or follows whitespace.
std::optional<std::string> recipientIn(std::string_view text) {
  const Characters characters(text);
  const Characters marker("to=");
  for (auto at = characters.find(marker); at; at = characters.find(marker, *at + 1)) {
    // In "goto=x" the match is part of a longer word, so the search goes on one character further.
    if (*at > 0 && !unicode::isWhitespaceCharacter(characters[*at - 1])) continue;
    auto rest = text.substr(characters.offset(*at + marker.size()));
    if (const auto cut = findText(rest, kConstrainMarker)) rest = rest.substr(0, *cut);
    // Trimming first lets "to= functions.a" name "functions.a"; untrimmed, the first piece would
    // be empty. An empty first piece ends the search, and a later "to=" is not tried.
    const auto first = pieces(trimmed(rest), {"<", ">"}).front();
    if (first.empty()) return std::nullopt;
    return std::string(first);
  }
  return std::nullopt;
}

std::optional<std::string> constraintIn(std::string_view text) {
  const auto at = findText(text, kConstrainMarker);
  if (!at) return std::nullopt;
  return firstWord(trimmed(text.substr(*at + kConstrainMarker.size())));
}

}  // namespace

std::string_view rawValue(HarmonyChannel channel) {
  switch (channel) {
    case HarmonyChannel::analysis:
      return "analysis";
    case HarmonyChannel::commentary:
      return "commentary";
    case HarmonyChannel::final:
      return "final";
    case HarmonyChannel::other:
      return "other";
  }
  return "other";
}

std::optional<HarmonyChannel> harmonyChannel(std::string_view text) {
  // A new enumerator must be added to this list as well as to rawValue, or its text is not
  // recognised.
  for (auto channel : {HarmonyChannel::analysis, HarmonyChannel::commentary, HarmonyChannel::final,
                       HarmonyChannel::other}) {
    if (rawValue(channel) == text) return channel;
  }
  return std::nullopt;
}

// "<|channel|>commentary to=functions.get_weather <|constrain|>json" has nothing before the
// marker; the part after it gives channel commentary, recipient "functions.get_weather" and
// constrain "json".
HarmonyHeader HarmonyHeader::read(std::string_view text) {
  text = trimmed(text);
  std::string_view before = text;
  std::string_view after;
  // The last channel marker splits the header.
  std::optional<std::size_t> last;
  for (auto at = findText(text, kChannelMarker); at;
       at = findText(text, kChannelMarker, *at + kChannelMarker.size())) {
    last = at;
  }
  if (last) {
    before = text.substr(0, *last);
    after = text.substr(*last + kChannelMarker.size());
  }
  HarmonyHeader header;
  // The struct's own default is final, which the router shows as response text; a header that
  // names no channel must not pass for that.
  header.channel = HarmonyChannel::other;
  if (auto word = firstWord(after)) {
    const auto known = harmonyChannel(*word);
    // The literal word "other" is treated like an unknown word, so rawChannel keeps it.
    if (known && *known != HarmonyChannel::other) {
      header.channel = *known;
    } else {
      header.rawChannel = std::move(word);
    }
  }
  header.recipient = recipientIn(after);
  // A recipient may also stand before the marker, as in "assistant
  // to=functions.a<|channel|>commentary"; one after the marker wins.
  if (!header.recipient) header.recipient = recipientIn(before);
  header.constrain = constraintIn(after);
  if (!header.constrain) header.constrain = constraintIn(before);
  return header;
}

std::optional<HarmonyFrameParser> HarmonyFrameParser::make(
    std::shared_ptr<const Tokenizer> tokenizer) {
  // The order must match the fields of ControlTokens, which are filled by position below.
  const std::array<std::string_view, 7> strings = {"<|start|>",    "<|channel|>", "<|message|>",
                                                   "<|end|>",      "<|call|>",    "<|return|>",
                                                   "<|constrain|>"};
  std::array<std::int64_t, 7> ids{};
  for (std::size_t i = 0; i < strings.size(); ++i) {
    const auto id = resolveControl(*tokenizer, strings[i]);
    if (!id) return std::nullopt;
    // push tells the controls apart by id alone, so two strings sharing an id would make one of
    // them unreachable.
    for (std::size_t j = 0; j < i; ++j) {
      if (ids[j] == *id) return std::nullopt;
    }
    ids[i] = *id;
  }
  return HarmonyFrameParser(std::move(tokenizer),
                            {ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6]});
}

std::optional<std::unordered_set<std::int64_t>> HarmonyFrameParser::stopTokenIDs(
    std::shared_ptr<const Tokenizer> tokenizer) {
  // Building a whole parser puts the ids through the same checks as in make, so stop ids exist
  // exactly when a parser does.
  const auto parser = make(std::move(tokenizer));
  if (!parser) return std::nullopt;
  return parser->semanticStopTokenIDs();
}

std::optional<std::int64_t> HarmonyFrameParser::callTokenID(
    std::shared_ptr<const Tokenizer> tokenizer) {
  const auto parser = make(std::move(tokenizer));
  if (!parser) return std::nullopt;
  return parser->controls().call;
}

std::unordered_set<std::int64_t> HarmonyFrameParser::semanticStopTokenIDs() const {
  // The end token is left out because it closes one frame, and further frames may follow.
  return {controls_.call, controls_.returnToken};
}

bool HarmonyFrameParser::isInsideReasoning() const {
  return phase_ == Phase::body && header_.channel == HarmonyChannel::analysis;
}

bool HarmonyFrameParser::isControl(std::int64_t token) const {
  const auto& c = controls_;
  return token == c.start || token == c.channel || token == c.message || token == c.end ||
         token == c.call || token == c.returnToken || token == c.constrain;
}

HarmonyParseStep HarmonyFrameParser::close(HarmonyTerminator terminator) {
  // Header and tokens are moved into the frame, so both members are reset below before the next
  // frame uses them. When closeHeader calls this, tokens_ is already empty and the frame has no
  // payload.
  auto step = HarmonyParseStep::closed({std::move(header_), std::move(tokens_), terminator});
  phase_ = Phase::idle;
  tokens_.clear();
  header_ = {};
  return step;
}

std::vector<HarmonyParseStep> HarmonyFrameParser::push(std::int64_t token) {
  const auto& c = controls_;
  const bool opensHeader = token == c.start || token == c.channel;
  switch (phase_) {
    case Phase::idle:
      if (opensHeader) {
        phase_ = Phase::header;
        // The opening token is kept because HarmonyHeader::read looks for the channel marker in
        // the decoded text.
        tokens_.assign(1, token);
        return {HarmonyParseStep::consumed()};
      }
      // A stray control between frames is dropped without effect.
      if (isControl(token)) return {HarmonyParseStep::consumed()};
      phase_ = Phase::body;
      // Text outside a frame opens a body under the default header, whose channel is final, and
      // runs until a control token closes it.
      header_ = {};
      tokens_.assign(1, token);
      return {HarmonyParseStep::payload(header_, token)};
    case Phase::header:
      if (token == c.message) {
        header_ = HarmonyHeader::read(tokenizer_->decode(tokens_, false));
        phase_ = Phase::body;
        tokens_.clear();
        return {HarmonyParseStep::consumed()};
      }
      if (token == c.end) return {closeHeader(HarmonyTerminator::end)};
      if (token == c.call) return {closeHeader(HarmonyTerminator::call)};
      if (token == c.returnToken) return {closeHeader(HarmonyTerminator::returnToken)};
      // Start and channel tokens land here too, so "<|start|>assistant<|channel|>final" is
      // gathered as one header.
      tokens_.push_back(token);
      return {HarmonyParseStep::consumed()};
    case Phase::body:
      if (token == c.end) return {close(HarmonyTerminator::end)};
      if (token == c.call) return {close(HarmonyTerminator::call)};
      if (token == c.returnToken) return {close(HarmonyTerminator::returnToken)};
      if (token == c.message) return {close(HarmonyTerminator::incomplete)};
      if (opensHeader) {
        // close sets the phase to idle and empties tokens_, so the new header must be set up after
        // it. The caller gets two steps, the closed frame first.
        auto closed = close(HarmonyTerminator::incomplete);
        phase_ = Phase::header;
        tokens_.assign(1, token);
        return {std::move(closed), HarmonyParseStep::consumed()};
      }
      tokens_.push_back(token);
      return {HarmonyParseStep::payload(header_, token)};
  }
  return {};
}

HarmonyParseStep HarmonyFrameParser::closeHeader(HarmonyTerminator terminator) {
  auto header = HarmonyHeader::read(tokenizer_->decode(tokens_, false));
  phase_ = Phase::idle;
  tokens_.clear();
  // Without a recipient there is no call to report, and the header is dropped.
  if (!header.recipient) return HarmonyParseStep::consumed();
  // The header of a call whose body never came: the call closes without payload.
  header_ = std::move(header);
  return close(terminator);
}

std::vector<HarmonyParseStep> HarmonyFrameParser::finish() {
  if (phase_ == Phase::body) return {close(HarmonyTerminator::incomplete)};
  if (phase_ == Phase::header) {
    auto step = closeHeader(HarmonyTerminator::incomplete);
    // A consumed step carries nothing, so it is left out and the result stays empty.
    if (step.kind == HarmonyParseStep::Kind::closed) return {std::move(step)};
  }
  return {};
}

}  // namespace VantrelCommon
