// Transport: the local stand-in for XPC. A Unix-domain socket per service name, framed
// messages carrying the operations of the two protocols below, the peer check on every
// connection, and on-demand start of the service. Not for: what the bytes mean (see
// service/), or how peers are identified (see codesign/).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace transport {

using Bytes = std::string;

// The reply of generate: the response bytes in the first slot or the failure bytes in the
// second (at most one present). Called at most once; later calls are ignored.
using Reply = std::function<void(std::optional<Bytes> response, std::optional<Bytes> failure)>;

// Exported by the service on every connection. The transport calls these methods on the
// connection's own thread, one at a time per connection.
class OrletLLMServiceProtocol {
 public:
  virtual ~OrletLLMServiceProtocol() = default;
  virtual void generate(Bytes request, Reply reply) = 0;
  virtual void cancel(std::string requestID) = 0;
  virtual void shutdown() = 0;
};

// Exported by the client; the service calls it through the connection's remote proxy.
class OrletLLMProgressProtocol {
 public:
  virtual ~OrletLLMProgressProtocol() = default;
  virtual void progress(Bytes progress) = 0;
};

// Names the protocol a connection exports or expects of its peer.
struct Interface {
  std::string_view protocolName;
  friend bool operator==(const Interface&, const Interface&) = default;
};

inline constexpr Interface kServiceInterface{"OrletLLMServiceProtocol"};
inline constexpr Interface kProgressInterface{"OrletLLMProgressProtocol"};

}  // namespace transport
