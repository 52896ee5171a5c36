#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/OrletLLMBackend.h"

namespace engine {

// The answer text as a generation hands it over piece by piece, and the progress it reports:
// reading(N, N) before the first piece (N the prompt's tokens), then writing(count) after every
// 16th piece. Used by one request's thread.
class TextPieces {
 public:
  TextPieces(std::int64_t promptTokens, const service::OrletLLMBackend::Progress& progress)
      : promptTokens_(promptTokens), progress_(progress) {}

  void append(std::string_view piece);

  std::int64_t count() const { return count_; }
  std::string take() { return std::move(text_); }

  static constexpr std::int64_t kPiecesPerWritingReport = 16;

 private:
  std::int64_t promptTokens_;
  const service::OrletLLMBackend::Progress& progress_;
  std::string text_;
  std::int64_t count_ = 0;
};

}  // namespace engine
