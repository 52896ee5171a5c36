#pragma once

// Token ids arriving one at a time turned into pieces of text that can be shown at once, never
// half of a multi-byte character. One detokenizer belongs to one generation and is used by one
// thread at a time.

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
  // The text the appended tokens add (possibly empty), or absent while it ends in an incomplete
  // character. Callers alternate append() and next(), one call each per token.
  virtual std::optional<std::string> next() = 0;
};

// Decodes the whole current segment on every next() and returns what it adds to the segment's
// text before; a segment restarts after a piece that ends in a line feed, from the last token of
// the line, so its length stays that of one line.
class NaiveStreamingDetokenizer final : public StreamingDetokenizer {
 public:
  explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer)
      : tokenizer(std::move(tokenizer)) {}

  void append(std::int64_t token) override { segmentTokens.push_back(token); }
  std::optional<std::string> next() override;
  // At the end of the stream: the text the tokens add that next() still holds back because it
  // ends in an incomplete character (decoded as the tokenizer shows it, U+FFFD included), so
  // nothing the model wrote is lost; absent when there is none.
  std::optional<std::string> flush();

  std::shared_ptr<const Tokenizer> tokenizer;
  std::vector<std::int64_t> segmentTokens;
  // The text last accepted for the current segment.
  std::string segment;
};

}  // namespace VantrelCommon
