#pragma once

// Token ids in, pieces of text out, one token at a time, never half of a multi-byte character:
// the text the segment's tokens add is held back while it ends in U+FFFD (the tokenizer's mark of
// an incomplete UTF-8 sequence) and given out, completed, by a later call. The segment restarts
// after every piece that ends in a line feed, keeping the last token for its context, so each
// call decodes at most one line. One detokenizer serves one generation on one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace VantrelCommon {

class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(std::int64_t token) = 0;
  // The text the appended tokens add (possibly empty), or absent while it ends in an
  // incomplete character.
  virtual std::optional<std::string> next() = 0;
};

class NaiveStreamingDetokenizer final : public StreamingDetokenizer {
 public:
  explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
      : tokenizer(std::move(tokenizer)) {}

  void append(std::int64_t token) override { segmentTokens.push_back(token); }
  std::optional<std::string> next() override;

  std::shared_ptr<const Tokenizer> tokenizer;
  std::vector<std::int64_t> segmentTokens;
  // The text last accepted for the segment.
  std::string segment;
};

}  // namespace VantrelCommon
