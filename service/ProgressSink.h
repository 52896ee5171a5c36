#pragma once

#include <memory>

#include "service/OrletLLMProgress.h"
#include "transport/Interfaces.h"

namespace service {

// Sends one job's progress to its client, as long as the job holds the sink. Progress that
// cannot be encoded or has nowhere to go is dropped. send() may be called from any thread.
class ProgressSink {
 public:
  explicit ProgressSink(std::shared_ptr<transport::OrletLLMProgressProtocol> proxy)
      : proxy(std::move(proxy)) {}

  void send(const OrletLLMProgress& progress) const;

  std::shared_ptr<transport::OrletLLMProgressProtocol> proxy;
};

}  // namespace service
