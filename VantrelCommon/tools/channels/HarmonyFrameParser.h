#pragma once

// The Harmony channel protocol of the gpt_oss format, read at the token level. The output is a
// sequence of frames delimited by single control tokens: a header naming a channel (analysis,
// commentary, final) and optionally a recipient (a function to call), the body after
// "<|message|>", and a terminator. This frame parser turns token ids into parse steps; the
// output router (HarmonyOutputRouter.h) turns the steps into text and tool calls. Text written
// outside any frame counts as final-channel text. A value owned by one generation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace VantrelCommon {

enum class HarmonyChannel { analysis, commentary, final, other };

std::string_view rawValue(HarmonyChannel channel);
// The channel whose raw value is exactly text; nothing for any other text.
std::optional<HarmonyChannel> harmonyChannel(std::string_view text);

enum class HarmonyTerminator { end, call, returnToken, incomplete };

struct HarmonyHeader {
  HarmonyChannel channel = HarmonyChannel::final;
  std::optional<std::string> rawChannel;  // the channel word when it is none of the three
  std::optional<std::string> recipient;   // such as "functions.get_weather"
  std::optional<std::string> constrain;   // such as "json"

  // Reads the decoded header text (control tokens written out).
  static HarmonyHeader read(std::string_view text);

  bool operator==(const HarmonyHeader&) const = default;
};

struct HarmonyFrame {
  HarmonyHeader header;
  std::vector<std::int64_t> payloadTokenIds;
  HarmonyTerminator terminator = HarmonyTerminator::incomplete;

  bool operator==(const HarmonyFrame&) const = default;
};

struct HarmonyParseStep {
  enum class Kind { payload, closed, consumed };

  Kind kind = Kind::consumed;
  HarmonyHeader header;    // payload: the frame's header
  std::int64_t token = 0;  // payload: one body token
  HarmonyFrame frame;      // closed

  static HarmonyParseStep payload(HarmonyHeader header, std::int64_t token) {
    return {Kind::payload, std::move(header), token, {}};
  }
  static HarmonyParseStep closed(HarmonyFrame frame) {
    return {Kind::closed, {}, 0, std::move(frame)};
  }
  static HarmonyParseStep consumed() { return {}; }

  bool operator==(const HarmonyParseStep&) const = default;
};

class HarmonyFrameParser {
 public:
  struct ControlTokens {
    std::int64_t start = 0;        // "<|start|>"
    std::int64_t channel = 0;      // "<|channel|>"
    std::int64_t message = 0;      // "<|message|>"
    std::int64_t end = 0;          // "<|end|>"
    std::int64_t call = 0;         // "<|call|>"
    std::int64_t returnToken = 0;  // "<|return|>"
    std::int64_t constrain = 0;    // "<|constrain|>"
  };

  // Nothing unless all seven control strings resolve to seven distinct token ids.
  static std::optional<HarmonyFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);
  // The ids of "<|call|>" and "<|return|>", or nothing when no parser can be made.
  static std::optional<std::unordered_set<std::int64_t>> stopTokenIDs(
      std::shared_ptr<const Tokenizer> tokenizer);
  static std::optional<std::int64_t> callTokenID(std::shared_ptr<const Tokenizer> tokenizer);

  std::unordered_set<std::int64_t> semanticStopTokenIDs() const;
  const ControlTokens& controls() const { return controls_; }
  // True while a body of the analysis channel is being read.
  bool isInsideReasoning() const;

  std::vector<HarmonyParseStep> push(std::int64_t token);
  // The steps due at the end of generation.
  std::vector<HarmonyParseStep> finish();

 private:
  enum class Phase { idle, header, body };

  HarmonyFrameParser(std::shared_ptr<const Tokenizer> tokenizer, ControlTokens controls)
      : tokenizer_(std::move(tokenizer)), controls_(controls) {}
  bool isControl(std::int64_t token) const;
  HarmonyParseStep close(HarmonyTerminator terminator);
  // Ends a header that no body follows: a closed frame without payload when the header names a
  // recipient (a call cut short), otherwise consumed.
  HarmonyParseStep closeHeader(HarmonyTerminator terminator);

  std::shared_ptr<const Tokenizer> tokenizer_;
  ControlTokens controls_;
  Phase phase_ = Phase::idle;
  std::vector<std::int64_t> tokens_;  // header: the header tokens; body: the body so far
  HarmonyHeader header_;              // body: the frame's header
};

}  // namespace VantrelCommon
