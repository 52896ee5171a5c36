#pragma once

// Adds the Qwen3.5 multi-token-prediction drafter to the shared drafter type registry, for
// "qwen3_5_text", "qwen3_5_mtp", "qwen3_5" and "qwen3_5_moe" folders (the last three only for
// text-only configurations). The service never calls it: its requests carry no drafting option,
// so no drafter exists in it. An application that drafts with Qwen3.5 calls it once before
// loading a drafter.

#include <string>

namespace VantrelLLM {

struct Qwen35TextMTPRegistration {
  Qwen35TextMTPRegistration() = delete;

  // Replaces the creators of "qwen3_5_text" and appends one creator each to the other three
  // types, so a second call leaves the first single and duplicates the others (the first
  // matching entry decides). Cannot fail; a creator's decoding error reaches the registry's
  // caller.
  static void registerDrafters();

  // False only for a JSON object whose "vision_config" is an object with members.
  static bool textOnly(const std::string& configuration);
};

}  // namespace VantrelLLM
