/*
 * Draws a status line that overwrites itself on one terminal row. Stages and notes both go through
 * write, which shares a mutex and the shown flag with finish, so calls from different threads do
 * not mix their output.
 */
#include "client/ProgressDisplay.h"

#include <algorithm>

namespace client {

std::string ProgressDisplay::line(const service::OrletLLMProgress::Stage& stage) {
  using Stage = service::OrletLLMProgress::Stage;
  if (std::holds_alternative<Stage::LoadingModel>(stage.value)) return "loading model…";
  if (const auto* reading = std::get_if<Stage::Reading>(&stage.value)) {
    constexpr int kWidth = 30;
    // A total of 0 would divide by zero, so it counts as no progress.
    const double fraction = reading->total > 0
                                ? std::clamp(static_cast<double>(reading->processed) /
                                                 static_cast<double>(reading->total),
                                             0.0, 1.0)
                                : 0.0;
    // Both casts round down: 50 of 200 gives 0.25, so 7 of 30 places are filled and the text says
    // 25%.
    const int filled = static_cast<int>(fraction * kWidth);
    return "reading [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] " +
           std::to_string(static_cast<int>(fraction * 100)) + "%";
  }
  return "writing: " + std::to_string(std::get<Stage::Writing>(stage.value).tokens);
}

void ProgressDisplay::show(const service::OrletLLMProgress::Stage& stage) {
  write(line(stage));
}

void ProgressDisplay::note(const std::string& text) {
  write(text);
}

void ProgressDisplay::write(const std::string& text) {
  std::lock_guard lock(mutex_);
  // No newline ends the line, so the flush below is what makes it appear at once.
  std::fprintf(terminal_, "\r\033[K%s", text.c_str());
  std::fflush(terminal_);
  shown_ = true;
}

void ProgressDisplay::finish() {
  std::lock_guard lock(mutex_);
  if (!shown_) return;
  std::fprintf(terminal_, "\r\033[K");
  std::fflush(terminal_);
  shown_ = false;
}

}  // namespace client
