/*
 * Gathers the answer's pieces and reports progress by their count.
 */
#include "engine/TextPieces.h"

namespace engine {

void TextPieces::append(std::string_view piece) {
  using Stage = service::OrletLLMProgress::Stage;
  if (count_ == 0) progress_(Stage::reading(promptTokens_, promptTokens_));
  text_ += piece;
  ++count_;
  // Tested after the increment, so the first report is writing(16).
  if (count_ % kPiecesPerWritingReport == 0) progress_(Stage::writing(count_));
}

}  // namespace engine
