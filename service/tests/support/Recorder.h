#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/Job.h"
#include "service/OrletLLMFailure.h"

namespace service::testing {

// Records replies, progress and exit actions in one ordered log ("reply <id>", "idle", ...)
// and lets tests wait for them. Thread-safe.
class Recorder {
 public:
  struct Answer {
    uuid::UUID id;
    std::optional<Bytes> response;
    std::optional<Bytes> failure;
    // "response", a failure case name, "undecodable" or "empty".
    std::string kind() const;
  };

  Job job(const std::string& script, uuid::UUID connectionID,
          uuid::UUID requestID = uuid::UUID::random());
  std::function<void()> action(std::string name);

  // Blocks until at least count answers (or events) were recorded; false after the timeout.
  bool waitForAnswers(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool waitForEvent(const std::string& event,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::vector<Answer> answers() const;
  std::vector<std::string> log() const;
  std::vector<OrletLLMProgress> progress() const;
  // The kind of the only answer to the request id ("none" / "several" otherwise).
  std::string kindFor(const uuid::UUID& id) const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
  std::vector<std::string> log_;
  std::vector<OrletLLMProgress> progress_;
};

}  // namespace service::testing
