/*
 * Turns the calls of one client connection into events for the coordinator. Request bytes pass a
 * version check and then the full decode; when either fails, the answer is sent from here, while a
 * readable request becomes a Job that carries its own reply and progress callbacks into the inbox.
 * Early failures and the job's later answer go through the same size check before they reach the
 * transport.
 */
#include "service/ConnectionHandler.h"

#include "json/EncodingError.h"
#include "service/OrletLLMFailure.h"
#include "service/OrletLLMWire.h"
#include "service/ProgressSink.h"
#include "transport/Frame.h"

namespace service {
namespace {

// An encoding error becomes nullopt, so a failure that can't be written as JSON leaves its slot
// empty instead of throwing into the code that is replying.
std::optional<Bytes> encoded(const OrletLLMFailure& failure) {
  try {
    return OrletLLMWire::encode(failure);
  } catch (const json::EncodingError&) {
    return std::nullopt;
  }
}

// Passes the reply on; one too large for a frame becomes the engine failure that says so,
// since the transport could only send it with neither slot.
void replyFitting(const transport::Reply& reply, std::optional<Bytes> response,
                  std::optional<Bytes> failure) {
  // The limit covers both slots together. An empty slot counts as zero, and a sum equal to the
  // limit still passes.
  const std::size_t size = (response ? response->size() : 0) + (failure ? failure->size() : 0);
  if (size > transport::kMaxReplyPayloadBytes) {
    reply(std::nullopt,
          encoded(OrletLLMFailure::engine("the reply is too large to send (" +
                                          std::to_string(size) + " bytes, at most " +
                                          std::to_string(transport::kMaxReplyPayloadBytes) + ")")));
    return;
  }
  reply(std::move(response), std::move(failure));
}

void replyWithFailure(const transport::Reply& reply, const OrletLLMFailure& failure) {
  replyFitting(reply, std::nullopt, encoded(failure));
}

std::string describe(const json::DecodingError& error) {
  std::string text = error.what();
  if (!error.debugDescription().empty()) text += ": " + error.debugDescription();
  return text;
}

}  // namespace

ConnectionHandler::Version ConnectionHandler::Version::decode(const json::Decoder& decoder) {
  return {decoder.container().required<std::int64_t>("protocolVersion")};
}

OrletLLMRequest decodeRequest(std::string_view bytes) {
  std::optional<ConnectionHandler::Version> version;
  // Bytes without a readable version are not reported at this point: version stays empty, the
  // comparison is skipped and the full decode decides. A request of another version is reported as
  // a mismatch even if its other fields can't be decoded.
  try {
    version = OrletLLMWire::decode<ConnectionHandler::Version>(bytes);
  } catch (const json::DecodingError&) {
  }
  if (version && version->protocolVersion != OrletLLMWire::protocolVersion) {
    throw OrletLLMFailure::protocolMismatch(OrletLLMWire::protocolVersion,
                                            version->protocolVersion);
  }
  return OrletLLMWire::decode<OrletLLMRequest>(bytes);
}

ConnectionHandler::ConnectionHandler(std::shared_ptr<runtime::Channel<Event>> inbox,
                                     uuid::UUID connectionID,
                                     std::weak_ptr<transport::Connection> connection)
    : inbox_(std::move(inbox)), connectionID_(connectionID), connection_(std::move(connection)) {}

void ConnectionHandler::generate(transport::Bytes bytes, transport::Reply reply) {
  OrletLLMRequest request;
  try {
    request = decodeRequest(bytes);
  } catch (const OrletLLMFailure& failure) {
    replyWithFailure(reply, failure);
    return;
  } catch (const json::DecodingError& error) {
    // Caught ahead of std::exception so that the debug description gets into the text.
    replyWithFailure(reply, OrletLLMFailure::engine("unreadable request: " + describe(error)));
    return;
  } catch (const std::exception& error) {
    replyWithFailure(reply,
                     OrletLLMFailure::engine(std::string("unreadable request: ") + error.what()));
    return;
  }
  std::shared_ptr<transport::OrletLLMProgressProtocol> proxy;
  // The connection is held weakly. Once it is gone the proxy stays null, and the job is posted all
  // the same.
  if (auto connection = connection_.lock()) {
    proxy = connection->remoteObjectProxyWithErrorHandler([](const std::string&) {});
  }
  auto sink = std::make_shared<ProgressSink>(std::move(proxy));
  Job job{std::move(request), connectionID_,
          [reply = std::move(reply)](std::optional<Bytes> response, std::optional<Bytes> failure) {
            replyFitting(reply, std::move(response), std::move(failure));
          },
          [sink](const OrletLLMProgress& progress) { sink->send(progress); }};
  inbox_->post(Event::enqueue(std::move(job)));
}

void ConnectionHandler::cancel(std::string requestID) {
  // An id that doesn't parse is dropped without an event, as a cancel has no reply to report it
  // with.
  if (auto id = uuid::UUID::parse(requestID)) inbox_->post(Event::cancel(*id));
}

void ConnectionHandler::shutdown() {
  inbox_->post(Event::shutdown());
}

}  // namespace service
