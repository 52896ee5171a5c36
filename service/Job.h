#pragma once

#include <functional>
#include <optional>

#include "service/OrletLLMProgress.h"
#include "service/OrletLLMRequest.h"
#include "service/OrletLLMWire.h"
#include "uuid/UUID.h"

namespace service {

// One accepted request with what is needed to answer it.
struct Job {
  // Response JSON in the first slot or failure JSON in the second.
  using Reply = std::function<void(std::optional<Bytes> response, std::optional<Bytes> failure)>;
  using Progress = std::function<void(const OrletLLMProgress& progress)>;

  OrletLLMRequest request;
  uuid::UUID connectionID;
  Reply reply;
  Progress progress;
};

}  // namespace service
