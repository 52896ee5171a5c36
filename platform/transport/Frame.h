#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "transport/Interfaces.h"

namespace transport {

// Frames on the socket: a 4-byte big-endian length of what follows (1 to kMaxFrameBytes),
// a 1-byte type, then the body. The README describes every type.
inline constexpr std::size_t kMaxFrameBytes = 16u * 1024 * 1024;

enum class FrameType : std::uint8_t {
  generate = 0x01,  // client: u64 call id, request bytes
  cancel = 0x02,    // client: request id text
  shutdown = 0x03,  // client: empty
  accepted = 0x80,  // service: empty; the peer passed the check
  reply = 0x81,     // service: u64 call id, u8 slots, u32 response length, response, failure
  progress = 0x82,  // service: progress bytes
};

struct GenerateFrame {
  std::uint64_t callID = 0;
  Bytes request;
};
struct CancelFrame {
  std::string requestID;
};
struct ShutdownFrame {};
struct AcceptedFrame {};
struct ReplyFrame {
  std::uint64_t callID = 0;
  std::optional<Bytes> response;
  std::optional<Bytes> failure;
};
struct ProgressFrame {
  Bytes progress;
};

using Frame = std::variant<GenerateFrame, CancelFrame, ShutdownFrame, AcceptedFrame, ReplyFrame,
                           ProgressFrame>;

// The whole frame, length prefix included. Throws TransportError when it would exceed
// kMaxFrameBytes.
std::string encodeFrame(const Frame& frame);

// The frame of a body (type byte and what follows, without the length prefix); none when
// the type is unknown or the body malformed.
std::optional<Frame> decodeFrameBody(std::string_view body);

// The longest body of a reply frame that still fits a frame: response and failure bytes
// together.
inline constexpr std::size_t kMaxReplyPayloadBytes = kMaxFrameBytes - 1 - 8 - 1 - 4;

// Reads one frame from a blocking stream socket. None at end of stream, on a read error,
// on a length outside 1..kMaxFrameBytes, on a malformed body, or when a frame has begun and
// its rest does not arrive within partialFrameTimeout (when given; waiting for a frame to
// begin has no limit); in all those cases the connection must be dropped. The body's buffer
// grows with the bytes that arrive, so an announced length alone allocates nothing.
std::optional<Frame> readFrame(int fd,
                               std::optional<std::chrono::milliseconds> partialFrameTimeout = {});

// Writes all bytes (MSG_NOSIGNAL); false on any error.
bool writeAll(int fd, std::string_view bytes);

}  // namespace transport
