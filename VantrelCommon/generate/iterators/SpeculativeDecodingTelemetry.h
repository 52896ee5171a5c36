#pragma once

// The counters a speculative token iterator keeps while it drafts and verifies, reported in the
// completion information, with the rates derived from them.

#include <algorithm>
#include <optional>

namespace VantrelCommon {

struct SpeculativeDecodingTelemetry {
  int roundCount = 0;
  int draftTokenCount = 0;
  int acceptedDraftTokenCount = 0;
  int targetModelCallCount = 0;  // one verification call per round
  int draftModelCallCount = 0;
  int targetVerifiedTokenCount = 0;
  int emittedTokenCount = 0;  // tokens given out to the caller

  int rejectedDraftTokenCount() const {
    return std::max(draftTokenCount - acceptedDraftTokenCount, 0);
  }
  double acceptanceRate() const { return ratio(acceptedDraftTokenCount, draftTokenCount); }
  double meanAcceptedDraftTokensPerRound() const {
    return ratio(acceptedDraftTokenCount, roundCount);
  }
  double meanEmittedTokensPerTargetCall() const {
    return ratio(emittedTokenCount, targetModelCallCount);
  }

  // One round: the draft-model calls count `drafted` when not given.
  void recordRound(int drafted, int accepted, int targetVerified,
                   std::optional<int> draftModelCalls = std::nullopt) {
    ++roundCount;
    ++targetModelCallCount;
    draftTokenCount += drafted;
    acceptedDraftTokenCount += accepted;
    targetVerifiedTokenCount += targetVerified;
    draftModelCallCount += draftModelCalls.value_or(drafted);
  }
  void recordGeneratedToken() { ++emittedTokenCount; }
  // The caller dropped the last token; never below 0.
  void discardGeneratedToken() { emittedTokenCount = std::max(emittedTokenCount - 1, 0); }

  bool operator==(const SpeculativeDecodingTelemetry&) const = default;

 private:
  static double ratio(int numerator, int denominator) {
    return denominator > 0 ? static_cast<double>(numerator) / denominator : 0.0;
  }
};

}  // namespace VantrelCommon
