/*
 * Gives tests a lock-protected record of what a service job sends back. The callbacks built here
 * append under one mutex; replies and named actions then wake the waiting functions, which recheck
 * the recorded state on each wake. Readers get copies, so a test can inspect a snapshot while
 * further replies arrive. The callbacks hold a plain pointer to the recorder, which must outlive
 * the jobs and actions made from it.
 */
#include "support/Recorder.h"

#include <algorithm>

#include "json/DecodingError.h"
#include "service/OrletLLMWire.h"

namespace service::testing {

std::string Recorder::Answer::kind() const {
  if (response && !failure) return "response";
  if (failure && !response) {
    try {
      return std::string(OrletLLMWire::decode<OrletLLMFailure>(*failure).caseName());
    } catch (const json::DecodingError&) {
      return "undecodable";
    }
  }
  // Reached only with both or neither set, since each path through the block above returns.
  return response ? "both" : "empty";
}

Job Recorder::job(const std::string& script, uuid::UUID connectionID, uuid::UUID requestID) {
  OrletLLMRequest request(requestID, "/models/m", "system", script, std::nullopt, std::nullopt,
                          {16, std::nullopt, std::nullopt, std::nullopt});
  return Job{std::move(request), connectionID,
             [this, requestID](std::optional<Bytes> response, std::optional<Bytes> failure) {
               {
                 std::lock_guard lock(mutex_);
                 // The answer and its log line are added under one lock, so a test that has seen
                 // the answer also finds "reply <id>" in the log.
                 answers_.push_back({requestID, std::move(response), std::move(failure)});
                 log_.push_back("reply " + requestID.uuidString());
               }
               changed_.notify_all();
             },
             [this](const OrletLLMProgress& progress) {
               // No notification here: the waits look only at answers_ and log_.
               std::lock_guard lock(mutex_);
               progress_.push_back(progress);
             }};
}

std::function<void()> Recorder::action(std::string name) {
  return [this, name] {
    {
      std::lock_guard lock(mutex_);
      log_.push_back(name);
    }
    changed_.notify_all();
  };
}

bool Recorder::waitForAnswers(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
}

bool Recorder::waitForEvent(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Entries are never removed, so an event logged before the call satisfies the wait at once, as
  // does a second wait for the same name.
  return changed_.wait_for(
      lock, timeout, [&] { return std::find(log_.begin(), log_.end(), event) != log_.end(); });
}

std::vector<Recorder::Answer> Recorder::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::vector<std::string> Recorder::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<OrletLLMProgress> Recorder::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::string Recorder::kindFor(const uuid::UUID& id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> kinds;
  for (const auto& answer : answers_) {
    if (answer.id == id) kinds.push_back(answer.kind());
  }
  if (kinds.empty()) return "none";
  if (kinds.size() > 1) return "several";
  return kinds.front();
}

}  // namespace service::testing
