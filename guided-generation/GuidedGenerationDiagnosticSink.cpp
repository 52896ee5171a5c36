/*
 * Keeps the current sink and its task's stop source per thread, so a recording call cancels
 * whatever task is bound on the thread that makes it.
 */
#include "guided-generation/GuidedGenerationDiagnosticSink.h"

namespace GuidedGeneration {
namespace {

thread_local GuidedGenerationDiagnosticSink* boundSink = nullptr;
thread_local std::optional<std::stop_source> boundTask;

void cancelBoundTask() {
  if (boundTask) boundTask->request_stop();
}

}  // namespace

GuidedGenerationDiagnosticSink::Binding::Binding(GuidedGenerationDiagnosticSink& sink,
                                                 std::optional<std::stop_source> task)
    : previous_(boundSink), previousTask_(std::move(boundTask)) {
  boundSink = &sink;
  boundTask = std::move(task);
}

GuidedGenerationDiagnosticSink::Binding::~Binding() {
  boundSink = previous_;
  boundTask = std::move(previousTask_);
}

GuidedGenerationDiagnosticSink* GuidedGenerationDiagnosticSink::current() {
  return boundSink;
}

void GuidedGenerationDiagnosticSink::recordEmit() {
  ++emitCount_;
  // Equality makes the request once: with 3, only the third emit cancels.
  if (cancelAfterEmitCount_ && *cancelAfterEmitCount_ == emitCount_) cancelBoundTask();
}

void GuidedGenerationDiagnosticSink::recordToolReasoningClose() {
  ++toolReasoningCloseCount_;
  if (cancelOnToolReasoningClose_) cancelBoundTask();
}

}  // namespace GuidedGeneration
