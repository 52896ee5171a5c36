#pragma once

#include <memory>

#include "runtime/Channel.h"
#include "service/Event.h"
#include "transport/Connection.h"
#include "transport/Interfaces.h"
#include "uuid/UUID.h"

namespace service {

// The exported object of one connection: decodes requests, answers undecodable ones at
// once, and otherwise only posts events. Called on the connection's own thread.
class ConnectionHandler final : public transport::OrletLLMServiceProtocol {
 public:
  // The record decoded first from every request.
  struct Version {
    std::int64_t protocolVersion = 0;
    static Version decode(const json::Decoder& decoder);
  };

  ConnectionHandler(std::shared_ptr<runtime::Channel<Event>> inbox, uuid::UUID connectionID,
                    std::weak_ptr<transport::Connection> connection);

  void generate(transport::Bytes request, transport::Reply reply) override;
  void cancel(std::string requestID) override;
  void shutdown() override;

  const uuid::UUID& connectionID() const { return connectionID_; }

 private:
  std::shared_ptr<runtime::Channel<Event>> inbox_;
  uuid::UUID connectionID_;
  std::weak_ptr<transport::Connection> connection_;
};

// The request of the bytes: throws OrletLLMFailure protocolMismatch for another protocol
// version, json::DecodingError for anything unreadable.
OrletLLMRequest decodeRequest(std::string_view bytes);

}  // namespace service
