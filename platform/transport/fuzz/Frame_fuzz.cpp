// libFuzzer target for the frame decoder: every input is decoded as a frame body and, as the
// bytes a peer sends, read frame by frame from a socket. A body that decodes must encode back
// to the same bytes. Refusing a body or a stream is fine; anything else (a crash, a sanitizer
// report, a frame that does not round-trip) is a fault.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/Frame.h"
#include "transport/TransportError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto frame = transport::decodeFrameBody(bytes)) {
    std::string encoded;
    try {
      encoded = transport::encodeFrame(*frame);
    } catch (const transport::TransportError&) {
      std::fprintf(stderr, "a decoded frame could not be encoded\n");
      std::abort();
    }
    if (std::string_view(encoded).substr(4) != bytes) {
      std::fprintf(stderr, "a decoded frame encoded to other bytes\n");
      std::abort();
    }
  }
  // The same bytes as a stream: the reader takes frames until it refuses one or the stream
  // ends. The socket buffer is made to hold the whole input, so one write suffices.
  constexpr std::size_t kStreamBytes = 256 * 1024;
  if (size > kStreamBytes) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int buffer = static_cast<int>(2 * kStreamBytes);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  transport::writeAll(fds[1], bytes);
  ::shutdown(fds[1], SHUT_WR);
  while (transport::readFrame(fds[0], std::chrono::milliseconds(100))) {
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
