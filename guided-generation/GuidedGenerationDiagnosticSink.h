#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace GuidedGeneration {

// What one guided run did, for callers that bind a sink around it; the service never does. Not
// synchronized: written by the run's own thread.
class GuidedGenerationDiagnosticSink {
 public:
  explicit GuidedGenerationDiagnosticSink(std::optional<std::int64_t> cancelAfterEmitCount = {},
                                          bool cancelOnToolReasoningClose = false)
      : cancelAfterEmitCount_(cancelAfterEmitCount),
        cancelOnToolReasoningClose_(cancelOnToolReasoningClose) {}

  // Makes a sink the current one of the calling thread for its lifetime, with the stop source of
  // the task it runs on (the one the recording operations cancel).
  class Binding {
   public:
    Binding(GuidedGenerationDiagnosticSink& sink, std::optional<std::stop_source> task = {});
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding();

   private:
    GuidedGenerationDiagnosticSink* previous_;
    std::optional<std::stop_source> previousTask_;
  };
  // The calling thread's bound sink, or null.
  static GuidedGenerationDiagnosticSink* current();

  void recordSampledToken(std::int64_t id) { sampledTokenIDs_.push_back(id); }
  void recordFastForwardToken(std::int64_t id) { fastForwardTokenIDs_.push_back(id); }
  void recordTermination(bool grammarTerminated, std::int64_t generatedTokenCount) {
    grammarTerminated_ = grammarTerminated;
    generatedTokenCount_ = generatedTokenCount;
  }
  void recordBuffer(std::string buffer, bool incompleteOutput) {
    finalBuffer_ = std::move(buffer);
    incompleteOutput_ = incompleteOutput;
  }
  void recordParse(std::optional<bool> parsedAsToolCall, std::optional<std::string> parsedName) {
    parsedAsToolCall_ = parsedAsToolCall;
    parsedName_ = std::move(parsedName);
  }
  // Counts an emitted piece; cancels the bound task once the count reaches cancelAfterEmitCount.
  void recordEmit();
  // Counts a closed tool reasoning section; cancels the bound task when asked to.
  void recordToolReasoningClose();

  const std::vector<std::int64_t>& sampledTokenIDs() const { return sampledTokenIDs_; }
  const std::vector<std::int64_t>& fastForwardTokenIDs() const { return fastForwardTokenIDs_; }
  bool grammarTerminated() const { return grammarTerminated_; }
  std::int64_t generatedTokenCount() const { return generatedTokenCount_; }
  const std::optional<std::string>& finalBuffer() const { return finalBuffer_; }
  bool incompleteOutput() const { return incompleteOutput_; }
  std::optional<bool> parsedAsToolCall() const { return parsedAsToolCall_; }
  const std::optional<std::string>& parsedName() const { return parsedName_; }
  std::int64_t emitCount() const { return emitCount_; }
  std::int64_t toolReasoningCloseCount() const { return toolReasoningCloseCount_; }
  std::optional<std::int64_t> cancelAfterEmitCount() const { return cancelAfterEmitCount_; }
  bool cancelOnToolReasoningClose() const { return cancelOnToolReasoningClose_; }

 private:
  std::vector<std::int64_t> sampledTokenIDs_;
  std::vector<std::int64_t> fastForwardTokenIDs_;
  bool grammarTerminated_ = false;
  std::int64_t generatedTokenCount_ = 0;
  std::optional<std::string> finalBuffer_;
  bool incompleteOutput_ = false;
  std::optional<bool> parsedAsToolCall_;
  std::optional<std::string> parsedName_;
  std::int64_t emitCount_ = 0;
  std::int64_t toolReasoningCloseCount_ = 0;
  std::optional<std::int64_t> cancelAfterEmitCount_;
  bool cancelOnToolReasoningClose_ = false;
};

}  // namespace GuidedGeneration
