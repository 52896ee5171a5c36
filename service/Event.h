/*
 * Puts requests, cancels, closed connections, start and shutdown into one variant, so that they
 * share a single channel and keep their order. The static functions build the events, and
 * Coordinator::handle picks the handler by the type held.
 */
#pragma once

#include <variant>

#include "service/Job.h"
#include "uuid/UUID.h"

namespace service {

// The element of the service's single event stream.
struct Event {
  struct Enqueue {
    Job job;
  };
  struct Cancel {
    uuid::UUID requestID;
  };
  struct ConnectionClosed {
    uuid::UUID connectionID;
  };
  struct Start {};
  struct Shutdown {};

  std::variant<Enqueue, Cancel, ConnectionClosed, Start, Shutdown> value;

  static Event enqueue(Job job) { return {Enqueue{std::move(job)}}; }
  static Event cancel(uuid::UUID requestID) { return {Cancel{requestID}}; }
  static Event connectionClosed(uuid::UUID connectionID) {
    return {ConnectionClosed{connectionID}};
  }
  static Event start() { return {Start{}}; }
  static Event shutdown() { return {Shutdown{}}; }
};

}  // namespace service
