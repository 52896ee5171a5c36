#pragma once

// The Onyx channel protocol of the atem format, read at the token level. Each frame is
// "<|start|>", a short header naming the role and optionally a recipient ("to=self" for
// reasoning, "to=user" or none for the user, "to=<name>" for a tool), "<|message|>", the body,
// and "<|eom|>" or "<|eot|>". The first frame of a generation starts without "<|start|>": its
// header is read as if the role "assistant" preceded it. Malformed framing becomes protocol
// errors, and the parser recovers at the next "<|start|>". A value owned by one generation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace VantrelCommon {

struct OnyxRecipient {
  enum class Kind { tool, reasoning, user, unknown };

  Kind kind = Kind::user;
  std::string name;  // tool

  // "reasoning", "user", "unknown-recipient", or "tool " and the name.
  std::string description() const;
  bool operator==(const OnyxRecipient&) const = default;
};

struct OnyxHeader {
  OnyxRecipient recipient;
  bool operator==(const OnyxHeader&) const = default;
};

struct OnyxFrameEvent {
  enum class Kind { headerComplete, payloadToken, frameEnd, protocolError, nothing };

  Kind kind = Kind::nothing;
  OnyxHeader header;                 // headerComplete, payloadToken, frameEnd
  std::int64_t token = 0;            // payloadToken
  std::vector<std::int64_t> tokens;  // frameEnd: the body of a tool frame
  std::string message;               // protocolError

  static OnyxFrameEvent protocolError(std::string message) {
    return {Kind::protocolError, {}, 0, {}, std::move(message)};
  }
  bool operator==(const OnyxFrameEvent&) const = default;
};

class OnyxFrameParser {
 public:
  struct Controls {
    std::int64_t start = 0;    // "<|start|>"
    std::int64_t message = 0;  // "<|message|>"
    std::int64_t eom = 0;      // "<|eom|>"
    std::int64_t eot = 0;      // "<|eot|>"
  };

  static constexpr std::size_t maximumHeaderTokens = 64;

  // Nothing unless the four control strings have four distinct vocabulary ids.
  static std::optional<OnyxFrameParser> make(std::shared_ptr<const Tokenizer> tokenizer);
  static std::optional<Controls> controls(const Tokenizer& tokenizer);

  OnyxFrameEvent push(std::int64_t token);
  // The event due at the end of generation, if any.
  std::optional<OnyxFrameEvent> finish();

  // The header for the header tokens, or nothing when it is invalid.
  std::optional<OnyxHeader> decodeHeader(const std::vector<std::int64_t>& tokens,
                                         bool impliedAssistant) const;
  // The header of a decoded header text that begins with the role.
  static std::optional<OnyxHeader> readHeader(std::string_view text);

 private:
  enum class Phase { header, payload, betweenFrames };

  OnyxFrameParser(std::shared_ptr<const Tokenizer> tokenizer, Controls controls)
      : tokenizer_(std::move(tokenizer)), controls_(controls) {}
  std::string decode(const std::vector<std::int64_t>& tokens) const;

  std::shared_ptr<const Tokenizer> tokenizer_;
  Controls controls_;
  Phase phase_ = Phase::header;
  std::vector<std::int64_t> tokens_;  // header tokens, or a tool frame's body
  bool impliedAssistant_ = true;      // header: the role is still to be supplied
  OnyxHeader header_;                 // payload
  bool reportedUnexpected_ = false;   // betweenFrames
};

}  // namespace VantrelCommon
