#pragma once

// A member of the token iterators that keep work in flight: when the iterator goes, it waits
// for what was scheduled on the stream that was the default one when the iterator was made, so
// that no evaluation runs on behind a dropped iterator (or a process that is exiting).

#include <mlx/device.h>
#include <mlx/stream.h>

namespace VantrelCommon {

class PendingEvaluation {
 public:
  PendingEvaluation() : stream_(mlx::core::default_stream(mlx::core::default_device())) {}
  PendingEvaluation(const PendingEvaluation&) = default;
  PendingEvaluation& operator=(const PendingEvaluation&) = default;
  ~PendingEvaluation() {
    try {
      mlx::core::synchronize(stream_);
    } catch (...) {
      // The failed evaluation was the generation's to report; nothing is left running.
    }
  }

 private:
  mlx::core::Stream stream_;
};

}  // namespace VantrelCommon
