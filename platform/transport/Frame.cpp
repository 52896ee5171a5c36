/*
 * Turns frames into bytes and back, and moves them over a blocking socket. encodeFrame() builds
 * the body first and then puts its length in front; readFrame() reads the length, collects that
 * many bytes and leaves their meaning to decodeFrameBody(). Integers are big-endian in both
 * directions. Encoding reports an oversized frame by throwing, while reading and decoding return
 * none for whatever they cannot accept.
 */
#include "transport/Frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "transport/TransportError.h"

namespace transport {
namespace {

// Highest byte first: 258 becomes 00 00 01 02.
void putU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void putU64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}
std::uint64_t getBE(std::string_view bytes, std::size_t count) {
  std::uint64_t v = 0;
  // The cast to unsigned char matters: where char is signed, a byte such as 0x81 would otherwise
  // extend to ones in all the higher bits.
  for (std::size_t i = 0; i < count; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Reads exactly size bytes; false at end of stream, on an error, or at the deadline.
bool readAll(int fd, char* out, std::size_t size, const std::optional<SteadyTime>& deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (deadline) {
      // Rounded up, so with 0.4 ms left poll() waits 1 ms instead of the time counting as over.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd entry{fd, POLLIN, 0};
      const int ready =
          ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (ready < 0 && errno != EINTR) return false;
      // After a timeout or a signal the loop works out the remaining time anew, so interruptions
      // do not extend the deadline.
      if (ready <= 0) continue;
    }
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    // The peer closed its side; bytes already read of an unfinished piece are given up.
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string encodeFrame(const Frame& frame) {
  std::string body;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, GenerateFrame>) {
          body.push_back(static_cast<char>(FrameType::generate));
          putU64(body, f.callID);
          body += f.request;
        } else if constexpr (std::is_same_v<F, CancelFrame>) {
          body.push_back(static_cast<char>(FrameType::cancel));
          body += f.requestID;
        } else if constexpr (std::is_same_v<F, ShutdownFrame>) {
          body.push_back(static_cast<char>(FrameType::shutdown));
        } else if constexpr (std::is_same_v<F, AcceptedFrame>) {
          body.push_back(static_cast<char>(FrameType::accepted));
        } else if constexpr (std::is_same_v<F, ReplyFrame>) {
          body.push_back(static_cast<char>(FrameType::reply));
          putU64(body, f.callID);
          // Bit 1 marks a response, bit 2 a failure. The flags keep a present but empty value
          // distinct from an absent one, which the length alone could not.
          body.push_back(static_cast<char>((f.response ? 1 : 0) | (f.failure ? 2 : 0)));
          const std::size_t responseSize = f.response ? f.response->size() : 0;
          // Checked before the size is narrowed to 32 bits; the check after the visit covers the
          // whole body.
          if (responseSize > kMaxFrameBytes) throw TransportError("frame too large");
          putU32(body, static_cast<std::uint32_t>(responseSize));
          if (f.response) body += *f.response;
          if (f.failure) body += *f.failure;
        } else {
          body.push_back(static_cast<char>(FrameType::progress));
          body += f.progress;
        }
      },
      frame);
  if (body.size() > kMaxFrameBytes) throw TransportError("frame too large");
  std::string out;
  out.reserve(body.size() + 4);
  // The length counts the type byte but not itself: a cancel with a 3-byte id has length 4 and
  // takes 8 bytes in all.
  putU32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  return out;
}

std::optional<Frame> decodeFrameBody(std::string_view body) {
  if (body.empty()) return std::nullopt;
  const auto type = static_cast<unsigned char>(body[0]);
  const std::string_view rest = body.substr(1);
  switch (type) {
    case static_cast<unsigned char>(FrameType::generate):
      if (rest.size() < 8) return std::nullopt;
      return GenerateFrame{getBE(rest, 8), Bytes(rest.substr(8))};
    case static_cast<unsigned char>(FrameType::cancel):
      return CancelFrame{std::string(rest)};
    case static_cast<unsigned char>(FrameType::shutdown):
      if (!rest.empty()) return std::nullopt;
      return ShutdownFrame{};
    case static_cast<unsigned char>(FrameType::accepted):
      if (!rest.empty()) return std::nullopt;
      return AcceptedFrame{};
    case static_cast<unsigned char>(FrameType::reply): {
      // 8 bytes of call id, 1 of slots and 4 of response length; both values may be empty.
      if (rest.size() < 13) return std::nullopt;
      ReplyFrame reply;
      reply.callID = getBE(rest, 8);
      const auto slots = static_cast<unsigned char>(rest[8]);
      const std::uint64_t responseSize = getBE(rest.substr(9), 4);
      const std::string_view payload = rest.substr(13);
      // With slots 3, length 5 and 8 payload bytes, the first 5 are the response and the last 3
      // the failure. A length beyond the payload is rejected here, before it is used to cut.
      if (slots > 3 || responseSize > payload.size()) return std::nullopt;
      if (!(slots & 1) && responseSize != 0) return std::nullopt;
      // Without a failure the response must fill the payload exactly, so stray bytes at the end
      // are refused.
      if (!(slots & 2) && payload.size() != responseSize) return std::nullopt;
      if (slots & 1) reply.response = Bytes(payload.substr(0, responseSize));
      if (slots & 2) reply.failure = Bytes(payload.substr(responseSize));
      return reply;
    }
    case static_cast<unsigned char>(FrameType::progress):
      return ProgressFrame{Bytes(rest)};
    default:
      return std::nullopt;
  }
}

std::optional<Frame> readFrame(int fd,
                               std::optional<std::chrono::milliseconds> partialFrameTimeout) {
  char prefix[4];
  // The first byte is read alone and without a deadline, since a client may stay idle between
  // frames. The clock starts once it has arrived, and a single deadline then covers the rest of
  // the length and the body.
  if (!readAll(fd, prefix, 1, std::nullopt)) return std::nullopt;
  std::optional<SteadyTime> deadline;
  if (partialFrameTimeout) deadline = std::chrono::steady_clock::now() + *partialFrameTimeout;
  if (!readAll(fd, prefix + 1, 3, deadline)) return std::nullopt;
  const std::uint64_t length = getBE(std::string_view(prefix, 4), 4);
  if (length == 0 || length > kMaxFrameBytes) return std::nullopt;
  constexpr std::size_t kFirstChunk = 64 * 1024;
  std::string body;
  while (body.size() < length) {
    const std::size_t have = body.size();
    // At least 64 KiB, then doubling: a body of 200000 bytes is read up to 65536, 131072 and
    // 200000. Memory thus stays in proportion to what has really arrived.
    body.resize(std::min<std::size_t>(length, std::max(kFirstChunk, have * 2)));
    if (!readAll(fd, body.data() + have, body.size() - have, deadline)) return std::nullopt;
  }
  return decodeFrameBody(body);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send() may take only part of the bytes; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace transport
